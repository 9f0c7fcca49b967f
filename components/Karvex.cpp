#include <karvex/Karvex.h>

#include "KarvexMessages.h"
#include <karvex/AppServices.h>
#include <karvex/qlib32.h>

using namespace karvex;

namespace {

// Slot index of a card number, or -1 outside 1..8.
int slotOf(int cardNumber)
{
    return cardNumber >= 1 && cardNumber <= TKarvex::CardCount ? cardNumber - 1 : -1;
}

bool isCommand(int command)
{
    return command >= TKarvex::qnone && command <= TKarvex::qoutput;
}

} // namespace

// What an activation, deactivation, search or self-test clears when it ends, on every way out of
// it. A handler that ran in one of its boxes or message rounds may have freed the component; then
// nothing is touched.
class TKarvex::EndOfRun
{
public:
    enum Flag { Busy = 1, Abort = 2, Testing = 4 };
    EndOfRun(TKarvex &k, int flags) : m_k(k), m_alive(k.m_alive), m_flags(flags) {}
    ~EndOfRun()
    {
        if (!*m_alive)
            return;
        if (m_flags & Abort)
            m_k.AbortRequest = false;
        if (m_flags & Busy)
            m_k.FUSBprocess = false;
        if (m_flags & Testing)
            m_k.FUSBportTest = false;
    }
    EndOfRun(const EndOfRun &) = delete;
    EndOfRun &operator=(const EndOfRun &) = delete;

private:
    TKarvex &m_k;
    const Liveness m_alive;
    const int m_flags;
};

// ---- lifetime ---------------------------------------------------------------------------------

TKarvex::TKarvex(QObject *owner) : TComponent(owner), m_alive(std::make_shared<bool>(true))
{
    constexpr ComponentState namedStates(csLoading | csReading | csDestroying | csDesigning |
                                         csAncestor | csUpdating | csFixups | csFreeNotification |
                                         csInline);
    InstanceName = (componentState() & namedStates) ? Name() : QStringLiteral("SELF TKarvex");
    for (int i = CardCount - 1; i >= 0; --i) {
        Cards[i].AllCommand = qnone;
        Cards[i].PortCommand.fill(qnone);
    }
    FAbout = QStringLiteral("1.0.1.7");
    FUSBportTest = false;
    FUSBportAddr = 1;
    FUSBprocess = false;
    AbortRequest = false;
}

TKarvex::~TKarvex()
{
    *m_alive = false;
    // Handlers that run in these rounds still find a whole component; the setters refuse to open
    // anything now, so no handle outlives it. No rounds while the owner itself is being
    // destroyed: an event still queued for it would reach an object that is no longer whole.
    const bool letMessagesThrough = !OwnerIsGoing();
    for (int i = CardCount - 1; i >= 0; --i) {
        CloseCardSlot(i);
        if (letMessagesThrough)
            appServices().ProcessMessages();
    }
}

void TKarvex::Loaded()
{
    TComponent::Loaded();
    const Liveness alive = m_alive;
    setUSBportactive(false);
    if (!*alive)
        return;
    FUSBportconnect = auto_;
}

void TKarvex::Notification(TComponent *component, TOperation operation)
{
    // No waiting for USBprocess here: the activation that set it sits further down this call
    // stack and cannot finish before this returns.
    TComponent::Notification(component, operation);
}

void TKarvex::SetName(const QString &newName)
{
    TComponent::SetName(newName);
    MessageCaption = newName + QStringLiteral(" Component - Error");
}

void TKarvex::CancelProcess()
{
    if (!FUSBprocess)
        return;
    AbortRequest = true;
    ReportMessage(KarvexMessages::Busy);
}

void TKarvex::setUSBportAddr(int value)
{
    if (FUSBprocess || value == FUSBportAddr)
        return;
    FUSBportAddr = slotOf(value) >= 0 ? value : 1;
}

// ---- opening and closing ----------------------------------------------------------------------

bool TKarvex::USBportactive() const
{
    const int slot = slotOf(FUSBportAddr);
    return slot >= 0 && Cards[slot].Opened;
}

void TKarvex::setUSBportactive(bool value)
{
    if (!*m_alive)
        return; // being destroyed: a handler must not open what the destructor already closed
    if (FUSBportconnect == user) {
        if (value)
            activateCurrentCard();
        else
            deactivateCurrentCard();
    } else {
        // Any ordinal other than user searches, as the default mode does.
        scanCards(value);
    }
}

void TKarvex::activateCurrentCard()
{
    const int slot = slotOf(FUSBportAddr);
    if (slot < 0 || FUSBprocess || AbortRequest) {
        // Refused, and yet it clears the busy flag of whatever runs beneath it: a search there
        // skips its remaining cards.
        FUSBprocess = false;
        return;
    }
    FUSBprocess = true;
    const EndOfRun end(*this, EndOfRun::Busy | EndOfRun::Abort);
    const Liveness alive = m_alive;
    if (OpenCardSlot(slot)) {
        // Once more after the check's box: a handler there may have passed another card's check.
        if (VerifyCardSlot(slot) && *alive)
            CardVerified = false;
    } else {
        CardVerified = false;
        ReportMessage(KarvexMessages::NoCard, QString::number(slot + 1));
    }
}

void TKarvex::deactivateCurrentCard()
{
    const EndOfRun end(*this, EndOfRun::Busy | EndOfRun::Abort);
    CloseCardSlot(slotOf(FUSBportAddr));
    CardVerified = false;
}

void TKarvex::scanCards(bool value)
{
    if (FUSBprocess)
        return;
    FUSBprocess = true;
    const EndOfRun end(*this, EndOfRun::Busy);
    const Liveness alive = m_alive;
    for (int i = CardCount - 1; i >= 0; --i) {
        if (!FUSBprocess || AbortRequest)
            continue;
        if (OpenCardSlot(i)) {
            if (value) {
                VerifyCardSlot(i);
                if (!*alive)
                    return;
            } else {
                CloseCardSlot(i);
                CardVerified = false;
            }
        } else {
            CardVerified = false;
        }
        if (AbortRequest) {
            AbortRequest = false; // answered: no further card is visited
            return;
        }
    }
}

bool TKarvex::OpenCardSlot(int slot)
{
    if (slot < 0 || slot >= CardCount)
        return false;
    TCardSlot &card = Cards[slot];
    if (card.Opened) {
        CloseCardSlot(slot);
        return false;
    }
    if (card.CardHandle != 0)
        return false; // rejected earlier: only a deactivation lets it be tried again
    card.CardHandle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, uint32_t(slot));
    return card.CardHandle != 0;
}

bool TKarvex::VerifyCardSlot(int slot)
{
    if (slot < 0 || slot >= CardCount)
        return true;
    TCardSlot &card = Cards[slot];
    CardVerified = true;
    card.Opened = true;
    card.SlotIndex = slot;
    // Directly, not through the setter: its busy check would refuse the running activation.
    FUSBportAddr = slot + 1;
    card.CardInfo[0] = QAPI_CARD_INFO_SIZE;
    QAPIExtGetCardInfoEx(QAPI_CARD_TYPE_TTL24, reinterpret_cast<uintptr_t>(card.CardInfo.data()));
    setUSBPortAllCMD(qoutput);
    WritePorts(kAllLines);
    setUSBPortAllCMD(qinput);
    if (ReadPorts() == kAllLines)
        return false;
    CardVerified = false;
    card.Opened = false;
    ReportMessage(KarvexMessages::CheckFailed, QString::number(slot + 1));
    return true;
}

bool TKarvex::OpenWithoutCheck(int card)
{
    const int slot = slotOf(card);
    if (!*m_alive || slot < 0 || FUSBprocess)
        return false;
    TCardSlot &cardSlot = Cards[slot];
    FUSBportAddr = card;
    if (cardSlot.Opened)
        return true;
    if (cardSlot.CardHandle == 0) {
        cardSlot.CardHandle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, uint32_t(slot));
        if (cardSlot.CardHandle == 0) {
            ReportMessage(KarvexMessages::NoCard, QString::number(card));
            return false;
        }
        cardSlot.CardInfo[0] = QAPI_CARD_INFO_SIZE;
        QAPIExtGetCardInfoEx(QAPI_CARD_TYPE_TTL24,
                             reinterpret_cast<uintptr_t>(cardSlot.CardInfo.data()));
    }
    // What a close leaves and the checked opening ends with, without sending it: the close
    // then switches nothing unless a direction was set since.
    cardSlot.Opened = true;
    cardSlot.SlotIndex = slot;
    cardSlot.AllCommand = qinput;
    cardSlot.PortCommand.fill(qinput);
    cardSlot.DirectionMask = 0;
    return true;
}

void TKarvex::AdoptPortDirections(quint32 outputPorts)
{
    TCardSlot *card = usableSlot();
    if (!card)
        return;
    card->DirectionMask = outputPorts & karvex::kAllPorts;
    for (int port = 0; port < PortCount; ++port)
        card->PortCommand[port] = (card->DirectionMask >> port) & 1u ? qoutput : qinput;
    // Mixed directions are no common command: a later close then switches every port back.
    card->AllCommand = card->DirectionMask == 0                   ? qinput
                       : card->DirectionMask == karvex::kAllPorts ? qoutput
                                                                  : qnone;
}

void TKarvex::CloseCardSlot(int slot)
{
    if (slot < 0 || slot >= CardCount || Cards[slot].CardHandle == 0)
        return;
    // Acts on the current card, which need not be the one being closed.
    setUSBPortAllCMD(qinput);
    QAPIExtCloseCard(Cards[slot].CardHandle);
    Cards[slot] = TCardSlot{};
}

// ---- directions and data ----------------------------------------------------------------------

TKarvex::TCardSlot *TKarvex::usableSlot()
{
    const int slot = slotOf(FUSBportAddr);
    if (slot < 0)
        return nullptr;
    TCardSlot &card = Cards[slot];
    return card.Opened && card.CardHandle != 0 ? &card : nullptr;
}

const TKarvex::TCardSlot *TKarvex::usableSlot() const
{
    return const_cast<TKarvex *>(this)->usableSlot();
}

void TKarvex::SetPortDirection(int port, TQUSBcommand command)
{
    TCardSlot *card = usableSlot();
    if (!card || port < 0 || port >= PortCount || !isCommand(command))
        return;
    if (command != card->PortCommand[port]) {
        card->PortCommand[port] = command;
        const quint32 bit = 1u << port;
        if (command == qinput)
            card->DirectionMask &= ~bit;
        else if (command == qoutput)
            card->DirectionMask |= bit;
    }
    // Sent even when nothing changed: the card gets the mask again.
    QAPIExtSpecial(card->CardHandle, QAPI_JOB_PORT_DIRECTIONS, card->DirectionMask, 0);
}

TKarvex::TQUSBcommand TKarvex::GetPortDirection(int port) const
{
    const TCardSlot *card = usableSlot();
    if (!card || port < 0 || port >= PortCount)
        return qinput;
    return card->PortCommand[port];
}

TKarvex::TQUSBcommand TKarvex::USBPortAllCMD() const
{
    const TCardSlot *card = usableSlot();
    return card ? card->AllCommand : qinput;
}

void TKarvex::setUSBPortAllCMD(TQUSBcommand command)
{
    TCardSlot *card = usableSlot();
    if (!card || command == card->AllCommand || !isCommand(command))
        return;
    card->AllCommand = command;
    for (int port = 0; port < PortCount; ++port)
        SetPortDirection(port, command);
}

bool TKarvex::CheckPortsReady()
{
    const bool ready = usableSlot() != nullptr;
    AccessError = ready ? 0 : 1;
    return ready;
}

quint32 TKarvex::ReadPorts()
{
    if (!CheckPortsReady())
        return 0;
    return QAPIExtReadDI32(Cards[FUSBportAddr - 1].CardHandle, 0, 0);
}

void TKarvex::WritePorts(quint32 value)
{
    if (!CheckPortsReady())
        return;
    QAPIExtWriteDO32(Cards[FUSBportAddr - 1].CardHandle, 0, value, 0);
}

// ---- messages ---------------------------------------------------------------------------------

QString TKarvex::FormatMessageText(KarvexMessage code, const QString &detail) const
{
    // Only German picks the German texts; any other ordinal reads as English.
    return KarvexMessages::text(code, FUSBLanguage == German, detail, FUSBportAddr);
}

void TKarvex::ReportMessage(KarvexMessage code, const QString &detail, uint32_t flags)
{
    MessageCaption = KarvexMessages::caption(code, InstanceName.isEmpty() ? Name() : InstanceName);
    MessageText = FormatMessageText(code, detail);
    if (code == KarvexMessage::LibraryMissing)
        throw EKarvexComponentExists(MessageText);
    // Copies: a handler may free the component while the box is open, or report again.
    const QString text = MessageText;
    const QString caption = MessageCaption;
    appServices().ShowMessageBox(text, caption, flags);
}

void TKarvex::ReportMessage(const KarvexMessages::Box &box, const QString &detail)
{
    ReportMessage(box.code, detail, box.icon);
}

// ---- self-test --------------------------------------------------------------------------------

bool TKarvex::WaitTicks(int ticks)
{
    const Liveness alive = m_alive;
    for (qint64 i = 0; i <= qint64(ticks); ++i) {
        appServices().Sleep(1);
        appServices().ProcessMessages();
        if (!*alive)
            return false;
    }
    return true;
}

void TKarvex::makeEveryPortAnOutput()
{
    setUSBPortAllCMD(qoutput);
    // The all-ports command ignores a repeat of itself, so a port switched back to input on its
    // own since that command last said output would stay an input: switch such ports one by one.
    TCardSlot *card = usableSlot();
    if (!card)
        return;
    for (int port = 0; port < PortCount; ++port)
        if ((card->DirectionMask & (1u << port)) == 0)
            SetPortDirection(port, qoutput);
}

bool TKarvex::RunTestPattern(int count, TestPattern pattern, int wait)
{
    for (int i = 0; i < count; ++i) {
        switch (pattern) {
        case TestPattern::AllHigh:
            WritePorts(kAllLines);
            break;
        case TestPattern::AllLow:
            WritePorts(0);
            break;
        case TestPattern::OutputsLow:
            makeEveryPortAnOutput();
            WritePorts(0);
            break;
        default:
            break;
        }
        if (!WaitTicks(wait))
            return false;
    }
    return true;
}

void TKarvex::runSelfTest()
{
    const Liveness alive = m_alive;
    appServices().ProcessMessages();
    if (!*alive)
        return;
    struct Step
    {
        KarvexMessages::Box box;
        TestPattern pattern;
    };
    // Lines low, then high, then low again; each box after the first asks to measure what the
    // pattern before it left on the lines.
    constexpr Step steps[] = {{KarvexMessages::TestStarted, TestPattern::OutputsLow},
                              {KarvexMessages::MeasureLow, TestPattern::AllHigh},
                              {KarvexMessages::MeasureHigh, TestPattern::AllLow}};
    constexpr int passes = 8;
    constexpr int wait = 32;
    for (const Step &step : steps) {
        ReportMessage(step.box);
        if (!*alive || !RunTestPattern(passes, step.pattern, wait))
            return;
    }
    ReportMessage(KarvexMessages::TestClosed);
}

void TKarvex::setUSBportTest(bool value)
{
    if (!*m_alive)
        return;
    if (FUSBprocess) {
        ReportMessage(KarvexMessages::Busy);
        return;
    }
    if (value == FUSBportTest)
        return;
    FUSBportTest = value;
    const EndOfRun end(*this, EndOfRun::Testing);
    const int slot = slotOf(FUSBportAddr);
    if (slot < 0)
        return;
    if (value && Cards[slot].Opened)
        runSelfTest();
    else
        ReportMessage(KarvexMessages::PortNotOpen);
}
