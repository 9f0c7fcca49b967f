#include "Karvex.h"

#include "AppServices.h"
#include "qlib32.h"

#include <QMetaProperty>
#include <span>
#include <string_view>

namespace {

constexpr quint32 kAllLinesHigh = 0x00FFFFFFu;
constexpr int kMessageCodes = 13;

// ---- message catalogue ------------------------------------------------------------------------

// A line of a message: fixed text, optionally followed by an inserted value and more fixed text.
enum class Insert : quint8 { None, Detail, CardNumber };
struct Line
{
    std::u16string_view head;
    Insert insert = Insert::None;
    std::u16string_view tail = {};
};
using Entry = std::span<const Line>;

constexpr Line kEn1[] = {{u"Could not start your USB card. Something was wrong !"},
                         {u"Please, check your "},
                         {u"USB wire or QUSB-TLL-24 card."}};
constexpr Line kDe1[] = {{u"System konnte die USB - Karte : ", Insert::Detail, u" nicht starten."},
                         {u"Bitte überprüfen Sie deshalb ihr"},
                         {u"USB-Kabel oder die QUSB-TLL-24 Karte."}};
constexpr Line kEn2[] = {{u"Sorry, these DRIVER are not allowed for"},
                         {u"Windows NT 3.51 or NT 4.0."},
                         {u"Check your windows version, please."}};
constexpr Line kDe2[] = {{u"Der Treiber ist nicht erlaubt für dieses Windows-System:"},
                         {u"Windows NT 3.51 or NT 4.0."},
                         {u"Bittte überprüfen Sie ihr Winodws-System."}};
constexpr Line kEn3[] = {{u"Could not start your USB card. Something was wrong !"},
                         {u"Please, check your "},
                         {u"IOActive variable"}};
constexpr Line kDe3[] = {{u"System konnte die USB - Karte nicht starten."},
                         {u"Bitte überprüfen Sie in der Komponente, ob die"},
                         {u"IOActive Variable gesetzt wurde!"}};
constexpr Line kEn4[] = {
    {u"Sorry, QUSB.DLL are not in your"}, {u"current path. Check your system, please."}, {u""}};
constexpr Line kDe4[] = {{u"Leider fehlt die QUSB.DLL Sie befindet sich nicht"},
                         {u"im aktuellen System32 - Verzeichnis."},
                         {u"Bitte überprüfen Sie ihr System."}};
constexpr Line kEn5[] = {{u"Selftest of your USB card: ", Insert::CardNumber, u" are started"},
                         {u"If there an error, please check your card."},
                         {u""}};
constexpr Line kDe5[] = {
    {u"Selbsttest von der USB-Karte: ", Insert::CardNumber, u" wurde gestartet"},
    {u"Wenn hier ein Fehler auftritt, so überprüfen Sie bitte die USB-Karte."},
    {u""},
    {u"ACHTUNG"},
    {u""},
    {u"Die Ports werden auf Ausgang geschaltet!!!"}};
constexpr Line kEn6[] = {
    {u"Attation, these selftest are check your input channel."},
    {u"Push an Bit", Insert::Detail, u" to 0 voltage on your USB card, please"},
    {u""}};
constexpr Line kDe6[] = {
    {u"ACHTUNG:, der Selbsttest pürft jetzt die INPUT-Ports."},
    {u"Legen Sie bitte die Leitung Bit", Insert::Detail, u" auf 0 Volt, an ihrer USB-Karte"}};
constexpr Line kEn7[] = {{u"Self test was closed at these moment."},
                         {u"If there an error, please check your card."}};
constexpr Line kDe7[] = {
    {u"Der Selbsttest wird gerade geschlossen, etwas geduldt bitte."},
    {u"Wenn hier ein Fehler auftritt, so überprüfen Sie bitte die USB-Karte."}};
constexpr Line kEn8[] = {{u"Sorry, these USB port are not open."},
                         {u"Check your parameter, please."}};
constexpr Line kDe8[] = {{u"Der USB Port ist leider nicht offen."},
                         {u"Bitte überprüfen Sie ihre Parameter."}};
constexpr Line kEn9[] = {{u"Wait please, your USB driver init a card these moment."},
                         {u"For deactive message, check internal variable USBProcess"},
                         {u"for activate, please."}};
constexpr Line kDe9[] = {{u"Bitte warten, da gearde der USB-Treiber die Karte initialisiert."},
                         {u"Zum deaktivieren dieser Funktion, siehe Systemvariable USBProcess"}};
constexpr Line kEn10[] = {{u"Sorry, none function."}};
constexpr Line kDe10[] = {{u"Keine Function."}};
constexpr Line kEn11[] = {{u"Sorry, Karvex has not found qlibxdrv.sys."},
                          {u"Please, check your Windows 98, W2K or XP system"},
                          {u"of these DLL and executation program."}};
constexpr Line kDe11[] = {{u"Die Karvex Komponente hat den USB- Treiber oder die USB-"},
                          {u"Karte nicht gefunden.  Bittte überprüfen Sie ihr Winodws-System."}};
constexpr Line kEn12[] = {{u"Attation, these selftest are check your output channel."},
                          {u"Check wire line Bit 0 -  Bit 32 at 5 volt, "},
                          {u"on your USB card", Insert::CardNumber, u", please."},
                          {u""},
                          {u"Attation"},
                          {u""},
                          {u"A value of 3.6x volt are ready."}};
constexpr Line kDe12[] = {{u"ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports."},
                          {u"Bitte prüfen Sie die Leitungen Bit 0 -  Bit 32 auf 5 Volt, "},
                          {u"an ihrer USB-Karte", Insert::CardNumber},
                          {u""},
                          {u"ACHTUNG"},
                          {u""},
                          {u"Ein Wert von 3.6x Volt wäre in Ordnung."}};
constexpr Line kEn13[] = {{u"Attation, these selftest are check your output channel."},
                          {u"Check wire line Bit 0 -  Bit 32 at 0 volt, "},
                          {u"on your USB card", Insert::CardNumber, u", please."},
                          {u""},
                          {u"Attation"},
                          {u""},
                          {u"A value of 0.7x volt are ready."}};
constexpr Line kDe13[] = {{u"ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports."},
                          {u"Bitte prüfen Sie die Leitungen Bit 0 -  Bit 32 auf 0 Volt, "},
                          {u"an ihrer USB-Karte", Insert::CardNumber},
                          {u""},
                          {u"ACHTUNG"},
                          {u""},
                          {u"Ein Wert von 0.7x Volt wäre in Ordnung."}};

// [code - 1][0 = English, 1 = German]
constexpr std::array<std::array<Entry, 2>, kMessageCodes> kCatalogue{{
    {kEn1, kDe1},
    {kEn2, kDe2},
    {kEn3, kDe3},
    {kEn4, kDe4},
    {kEn5, kDe5},
    {kEn6, kDe6},
    {kEn7, kDe7},
    {kEn8, kDe8},
    {kEn9, kDe9},
    {kEn10, kDe10},
    {kEn11, kDe11},
    {kEn12, kDe12},
    {kEn13, kDe13},
}};

// The catalogue breaks lines with line feed then carriage return, in this order.
constexpr std::u16string_view kLineBreak = u"\n\r";

QString fromView(std::u16string_view text)
{
    return QString(reinterpret_cast<const QChar *>(text.data()), qsizetype(text.size()));
}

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
    ReportMessage(9, QString(), MB_ICONWARNING);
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
    const Liveness alive = m_alive;
    if (FUSBportconnect == user) {
        if (value)
            activateCurrentCard(alive);
        else
            deactivateCurrentCard();
    } else {
        // Any ordinal other than user searches, as the default mode does.
        scanCards(value, alive);
    }
}

void TKarvex::activateCurrentCard(const Liveness &alive)
{
    const int slot = slotOf(FUSBportAddr);
    if (slot < 0 || FUSBprocess || AbortRequest) {
        FUSBprocess = false;
        return;
    }
    FUSBprocess = true;
    if (OpenCardSlot(slot)) {
        const bool failed = VerifyCardSlot(slot);
        if (!*alive)
            return;
        if (failed)
            CardVerified = false;
    } else {
        CardVerified = false;
        ReportMessage(1, QString::number(slot + 1), MB_ICONINFORMATION);
        if (!*alive)
            return;
    }
    AbortRequest = false;
    FUSBprocess = false;
}

void TKarvex::deactivateCurrentCard()
{
    CloseCardSlot(slotOf(FUSBportAddr));
    CardVerified = false;
    AbortRequest = false;
    FUSBprocess = false;
}

void TKarvex::scanCards(bool value, const Liveness &alive)
{
    if (FUSBprocess)
        return;
    FUSBprocess = true;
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
            AbortRequest = false;
            FUSBprocess = false;
            return;
        }
    }
    FUSBprocess = false;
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
    WritePorts(kAllLinesHigh);
    setUSBPortAllCMD(qinput);
    if (ReadPorts() == kAllLinesHigh)
        return false;
    CardVerified = false;
    card.Opened = false;
    ReportMessage(1, QString::number(slot + 1), MB_ICONWARNING);
    return true;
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

QString TKarvex::FormatMessageText(int code, const QString &detail) const
{
    // Codes compare unsigned, so negative ones have no entry either.
    const unsigned index = unsigned(code) - 1u;
    if (index >= unsigned(kMessageCodes))
        return fromView(kLineBreak);
    // Only German picks the German column; any other ordinal reads as English.
    const Entry entry = kCatalogue[index][FUSBLanguage == German ? 1 : 0];
    QString text;
    for (const Line &line : entry) {
        text += fromView(line.head);
        if (line.insert == Insert::Detail)
            text += detail;
        else if (line.insert == Insert::CardNumber)
            text += QString::number(FUSBportAddr);
        text += fromView(line.tail);
        text += fromView(kLineBreak);
    }
    return text;
}

void TKarvex::ReportMessage(int code, const QString &detail, uint32_t flags)
{
    MessageCaption = InstanceName.isEmpty() ? Name() : InstanceName;
    MessageCaption += u' ';
    MessageCaption += (code >= 5 && code <= 7) ? QStringLiteral("- Component test message.")
                                               : QStringLiteral("Component - Error");
    MessageText = FormatMessageText(code, detail);
    if (code == 4)
        throw EKarvexComponentExists(MessageText);
    // Copies: a handler may free the component while the box is open, or report again.
    const QString text = MessageText;
    const QString caption = MessageCaption;
    appServices().MessageBox(text, caption, flags);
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

bool TKarvex::RunTestPattern(int count, int pattern, int wait)
{
    for (int i = 0; i < count; ++i) {
        switch (pattern) {
        case 0:
            WritePorts(kAllLinesHigh);
            break;
        case 1:
            WritePorts(0);
            break;
        case 2:
            setUSBPortAllCMD(qoutput);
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

bool TKarvex::runSelfTest(const Liveness &alive)
{
    appServices().ProcessMessages();
    if (!*alive)
        return false;
    struct Step
    {
        int code;
        int pattern;
    };
    // Lines low, then high, then low again; each box says what to measure next.
    constexpr Step steps[] = {{5, 2}, {13, 0}, {12, 1}};
    constexpr int passes = 8;
    constexpr int wait = 32;
    for (const Step &step : steps) {
        ReportMessage(step.code, QString(), MB_ICONINFORMATION);
        if (!*alive || !RunTestPattern(passes, step.pattern, wait))
            return false;
    }
    ReportMessage(7, QString(), MB_ICONINFORMATION);
    return *alive;
}

void TKarvex::setUSBportTest(bool value)
{
    if (!*m_alive)
        return;
    const Liveness alive = m_alive;
    if (FUSBprocess) {
        ReportMessage(9, QString(), MB_ICONWARNING);
        return;
    }
    if (value == FUSBportTest)
        return;
    FUSBportTest = value;
    const int slot = slotOf(FUSBportAddr);
    if (slot >= 0) {
        if (value && Cards[slot].Opened) {
            if (!runSelfTest(alive))
                return;
        } else {
            ReportMessage(8, QString(), MB_ICONWARNING);
            if (!*alive)
                return;
        }
    }
    FUSBportTest = false;
}
