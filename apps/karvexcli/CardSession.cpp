#include "CardSession.h"

#include "Values.h"
#include "Verbs.h"

#include <karvex/qlib32.h>

#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>
#include <unistd.h>
#endif

CardSession::CardSession(Invocation &invocation, int card, Opening opening)
    : m_invocation(invocation), m_card(card), m_opening(opening)
{
}

CardSession::~CardSession()
{
    close();
}

bool CardSession::open()
{
    m_invocation.services.setPrefix(m_invocation.prefix() +
                                    QStringLiteral("card %1: ").arg(m_card));
    // A card that another program holds is refused by who holds it, first and alone: the
    // component's box would only tell the user to check a wire that is fine.
    if (const QString holder = holderOf(m_card); !holder.isEmpty()) {
        stderrLine(
            m_invocation.prefix() +
            QStringLiteral("card %1 could not be opened: %2 holds it").arg(m_card).arg(holder));
        return false;
    }
    auto *karvex = new TKarvex(nullptr);
    m_karvex = karvex;
    karvex->setUSBLanguage(m_invocation.language);
    karvex->setUSBportconnect(TKarvex::user);
    karvex->setUSBportAddr(m_card);
    if (m_opening == Opening::Checked)
        karvex->setUSBportactive(true);
    else
        karvex->OpenWithoutCheck(m_card);
    if (m_karvex && m_karvex->USBportactive())
        return true;
    stderrLine(m_invocation.prefix() +
               QStringLiteral("card %1 could not be opened: %2").arg(m_card).arg(whyRefused()));
    close();
    return false;
}

void CardSession::close()
{
    if (m_karvex && m_karvex->USBportactive() && m_karvex->USBPortAllCMD() == TKarvex::qinput) {
        // On closing, the component switches the ports back to input only when they were last
        // switched all together; a port made an output on its own would go on driving its lines
        // after the card was let go.
        for (int port = 0; port < TKarvex::PortCount; ++port)
            if (portCommand(*m_karvex, port) != TKarvex::qinput)
                setPortCommand(*m_karvex, port, TKarvex::qinput);
    }
    // Destroying the component closes its card; a handler may close in the middle of one of
    // the component's own operations, which it is made to survive.
    delete m_karvex.data();
    m_karvex = nullptr;
}

CardSession::Opening openingFor(const Invocation &invocation, bool checkedByDefault)
{
    return invocation.checks(checkedByDefault) ? CardSession::Opening::Checked
                                               : CardSession::Opening::Unchecked;
}

QString holderOf(int card)
{
#ifdef KARVEX_SIMULATED_CARDS
    QSimHolderInfo holder{};
    if (QSimHolder(uint32_t(card - 1), &holder) == QSIM_HOLDER_HELD &&
        holder.pid != uint32_t(::getpid()))
        return QStringLiteral("%1 (pid %2)")
            .arg(QString::fromLocal8Bit(holder.name))
            .arg(holder.pid);
#else
    Q_UNUSED(card);
#endif
    return {};
}

QString CardSession::whyRefused() const
{
#ifdef KARVEX_SIMULATED_CARDS
    if (!QSimAttached(uint32_t(m_card - 1)))
        return QStringLiteral("no card is attached at that number");
#endif
    const QString holder = holderOf(m_card);
    if (!holder.isEmpty())
        return holder + QStringLiteral(" holds it");
    if ((m_invocation.services.lastFlags() & karvex::BoxFlag::IconMask) ==
        karvex::BoxFlag::IconWarning)
        return QStringLiteral("it failed the opening check: with all 24 lines driven high, not "
                              "all of them read back high (the lines may be held low from "
                              "outside: --no-check opens without driving them)");
    return QStringLiteral("the card library gave no handle: there is no such card, or another "
                          "program holds it");
}

bool cardOpensBare(int card)
{
    const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, uint32_t(card - 1));
    if (handle != 0)
        QAPIExtCloseCard(handle);
    return handle != 0;
}
