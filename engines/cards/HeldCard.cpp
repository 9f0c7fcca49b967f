#include "HeldCard.h"

#include "Values.h"

#include <karvex/AppServices.h>
#include <karvex/qlib32.h>

#include <array>

#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>

#include <atomic>
#include <pthread.h>
#include <unistd.h>
#endif

namespace karvex {

namespace {

uint32_t indexOf(int card)
{
    return uint32_t(card - 1);
}

#ifdef KARVEX_SIMULATED_CARDS
// This process's id, asked of the kernel once and again only after a fork: whether a handle still
// reaches its card is asked on every read and write, where a system call would cost more than the
// card library's own call.
std::atomic<uint32_t> g_ownPid{0};

uint32_t ownPid()
{
    static const bool forgetOnFork = [] {
        pthread_atfork(nullptr, nullptr, [] { g_ownPid.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)forgetOnFork;
    uint32_t pid = g_ownPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = uint32_t(::getpid());
        g_ownPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}
#endif

// Passes every request on to the services in force, and keeps the icon of the latest box: the
// component tells a failed check from a card that gave no handle only by its warning.
class BoxIcons : public AppServices
{
public:
    explicit BoxIcons(AppServices &inner) : m_inner(inner) {}

    int ShowMessageBox(const QString &text, const QString &caption, uint32_t flags) override
    {
        m_latest = flags & BoxFlag::IconMask;
        return m_inner.ShowMessageBox(text, caption, flags);
    }
    void ProcessMessages() override { m_inner.ProcessMessages(); }
    void Sleep(uint32_t milliseconds) override { m_inner.Sleep(milliseconds); }
    void ShowMessage(const QString &text) override { m_inner.ShowMessage(text); }

    uint32_t latest() const { return m_latest; }

private:
    AppServices &m_inner;
    uint32_t m_latest = 0;
};

#ifndef KARVEX_SIMULATED_CARDS
// The vendor's library tells which cards are plugged in through the information block; it cannot
// tell whether a handle still reaches its card.
bool pluggedIn(int card)
{
    std::array<quint32, QAPI_CARD_INFO_SIZE / sizeof(quint32)> info{};
    info[0] = QAPI_CARD_INFO_SIZE;
    return QAPIExtGetCardInfoEx(QAPI_CARD_TYPE_TTL24, reinterpret_cast<uintptr_t>(info.data())) !=
               0 &&
           ((info[2] >> indexOf(card)) & 1u) != 0;
}
#endif

} // namespace

QString OpenRefusal::text() const
{
    switch (reason) {
    case Reason::NoCard:
        return QStringLiteral("no card is attached at that number");
    case Reason::Held:
        return holder + QStringLiteral(" holds it");
    case Reason::FailedCheck:
        return QStringLiteral("it failed the opening check: with all 24 lines driven high, not "
                              "all of them read back high (the lines may be held low from "
                              "outside: --no-check opens without driving them)");
    case Reason::NoHandle:
        break;
    }
    return QStringLiteral("the card library gave no handle: there is no such card, or another "
                          "program holds it");
}

HeldCard::HeldCard(int card, CardOpening opening, TKarvex::TQUSBLanguage language)
    : m_card(card), m_opening(opening), m_language(language)
{
}

HeldCard::~HeldCard()
{
    close();
}

std::optional<OpenRefusal> HeldCard::open()
{
    close();
    // A card that another program holds is refused by who holds it, first and alone: the
    // component's box would only tell the user to check a wire that is fine.
    if (QString holder = holderOf(m_card); !holder.isEmpty())
        return OpenRefusal{OpenRefusal::Reason::Held, std::move(holder)};
    BoxIcons icons(appServices());
    {
        const ScopedAppServices watching(icons);
        auto *karvex = new TKarvex(nullptr);
        m_karvex = karvex;
        karvex->setUSBLanguage(m_language);
        karvex->setUSBportconnect(TKarvex::user);
        karvex->setUSBportAddr(m_card);
        if (m_opening == CardOpening::Checked)
            karvex->setUSBportactive(true);
        else
            karvex->OpenWithoutCheck(m_card);
        if (m_karvex && m_karvex->USBportactive())
            return std::nullopt;
    }
    OpenRefusal why;
#ifdef KARVEX_SIMULATED_CARDS
    if (!QSimAttached(indexOf(m_card)))
        why.reason = OpenRefusal::Reason::NoCard;
    else
#endif
        if (why.holder = holderOf(m_card); !why.holder.isEmpty())
        why.reason = OpenRefusal::Reason::Held;
    else if (icons.latest() == BoxFlag::IconWarning)
        why.reason = OpenRefusal::Reason::FailedCheck;
    close();
    return why;
}

void HeldCard::close()
{
    if (m_karvex && m_karvex->USBportactive() && m_karvex->USBPortAllCMD() == TKarvex::qinput) {
        // On closing, the component switches the ports back to input only when they were last
        // switched all together; a port made an output on its own would go on driving its lines
        // after the card was let go.
        for (int port = 0; port < TKarvex::PortCount; ++port)
            if (portCommand(*m_karvex, port) != TKarvex::qinput)
                setPortCommand(*m_karvex, port, TKarvex::qinput);
    }
    // Destroying the component closes its card; a handler may close in the middle of one of the
    // component's own operations, which it is made to survive.
    delete m_karvex.data();
    m_karvex = nullptr;
}

bool HeldCard::reaches() const
{
    if (!m_karvex || !m_karvex->USBportactive())
        return false;
#ifdef KARVEX_SIMULATED_CARDS
    // A card that is pulled is freed, and may be opened afresh once it is back: the handle lives
    // as long as the card is held by this program.
    QSimHolderInfo holder{};
    return QSimHolder(indexOf(m_card), &holder) == QSIM_HOLDER_HELD && holder.pid == ownPid();
#else
    // A card pulled and plugged in again between two looks goes unnoticed; looking often keeps
    // that to a fraction of a second.
    return pluggedIn(m_card);
#endif
}

bool HeldCard::present() const
{
#ifdef KARVEX_SIMULATED_CARDS
    return cardAnswers(m_card);
#else
    return pluggedIn(m_card);
#endif
}

bool HeldCard::benchLost()
{
#ifdef KARVEX_SIMULATED_CARDS
    return QSimBenchLost() != 0;
#else
    return false;
#endif
}

std::optional<HeldCard::LeftBehind> HeldCard::leftBehind() const
{
#ifdef KARVEX_SIMULATED_CARDS
    // The bench keeps the last directions and word sent to a card across its holders, as a real
    // card keeps driving after the program that switched it was killed.
    return LeftBehind{QSimDirectionMask(indexOf(m_card)) & kAllPorts,
                      QSimOutputLatch(indexOf(m_card)) & kAllLines};
#else
    return std::nullopt;
#endif
}

QString holderOf(int card)
{
#ifdef KARVEX_SIMULATED_CARDS
    QSimHolderInfo holder{};
    if (QSimHolder(indexOf(card), &holder) == QSIM_HOLDER_HELD && holder.pid != ownPid())
        return QStringLiteral("%1 (pid %2)")
            .arg(QString::fromLocal8Bit(holder.name))
            .arg(holder.pid);
#else
    Q_UNUSED(card);
#endif
    return {};
}

bool cardOpensBare(int card)
{
    const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, indexOf(card));
    if (handle != 0)
        QAPIExtCloseCard(handle);
    return handle != 0;
}

bool cardAnswers(int card)
{
#ifdef KARVEX_SIMULATED_CARDS
    QSimHolderInfo holder{};
    return QSimAttached(indexOf(card)) && QSimHolder(indexOf(card), &holder) != QSIM_HOLDER_HELD;
#else
    return cardOpensBare(card);
#endif
}

} // namespace karvex
