/*
 * Wraps one held card for a verb. Opening sets the error prefix and reports a refusal on stderr. A
 * timer, started only by stopOnPull, polls for a pulled card and then asks the run to stop. Port
 * directions that an earlier program left can be taken over once. close stops the timer and closes
 * the card, and the destructor calls it.
 */
#include "CardSession.h"

#include "Values.h"
#include "Verbs.h"

namespace {

// Often enough that a verb stops within a blink of the pull, seldom enough to cost nothing.
constexpr int kPullWatchMs = 50;

} // namespace

CardSession::CardSession(Invocation &invocation, int card, Opening opening)
    : m_invocation(invocation), m_card(card, opening, invocation.language)
{
    m_pullWatch.setInterval(kPullWatchMs);
    // Each tick calls pulled, so a pull is noticed within 50 ms once the watch is started.
    QObject::connect(&m_pullWatch, &QTimer::timeout, [this] { pulled(); });
}

CardSession::~CardSession()
{
    close();
}

bool CardSession::open()
{
    // Set before opening, so the component's own messages during the open carry the card number.
    m_invocation.services.setPrefix(m_invocation.prefix() +
                                    QStringLiteral("card %1: ").arg(m_card.card()));
    // Reset so that a session opened again after a pull starts unflagged.
    m_pulled = false;
    m_tookOver = false;
    const std::optional<karvex::OpenRefusal> why = m_card.open();
    if (!why)
        return true;
    stderrLine(
        m_invocation.prefix() +
        QStringLiteral("card %1 could not be opened: %2").arg(m_card.card()).arg(why->text()));
    return false;
}

void CardSession::close()
{
    m_pullWatch.stop();
    m_card.close();
}

void CardSession::takeOverDirections()
{
    TKarvex *karvex = m_card.karvex();
    // Done at most once per opening, only for an unchecked open and only while the card is open.
    if (m_tookOver || !karvex || opening() == Opening::Checked)
        return;
    m_tookOver = true;
    // A left-behind state with no output ports adopts nothing.
    if (const auto left = m_card.leftBehind(); left && left->outputPorts != 0)
        karvex->AdoptPortDirections(left->outputPorts);
}

quint32 CardSession::outputPorts() const
{
    const TKarvex *karvex = m_card.karvex();
    if (!karvex)
        return 0;
    // Until the takeover, the earlier program's outputs are the best knowledge; after it, the
    // component's own port commands decide.
    if (!m_tookOver && opening() != Opening::Checked)
        if (const auto left = m_card.leftBehind())
            return left->outputPorts;
    quint32 mask = 0;
    for (int port = 0; port < TKarvex::PortCount; ++port)
        if (portCommand(*karvex, port) == TKarvex::qoutput)
            mask |= 1u << port;
    return mask;
}

void CardSession::stopOnPull()
{
    m_pullWatch.start();
}

bool CardSession::pulled()
{
    if (m_pulled)
        return true;
    // A closed or never-opened card is never reported as pulled.
    if (!m_card.karvex() || m_card.reaches())
        return false;
    m_pulled = true;
    m_pullWatch.stop();
    stderrLine(m_invocation.prefix() +
               QStringLiteral("card %1 is gone (pulled, or its handle lost): it is no longer "
                              "driven, and the run ends")
                   .arg(m_card.card()));
    // Reached once per opening, since m_pulled returns early on every later call.
    m_invocation.stopper.request();
    return true;
}

CardSession::Opening openingFor(const Invocation &invocation, bool checkedByDefault)
{
    return invocation.checks(checkedByDefault) ? CardSession::Opening::Checked
                                               : CardSession::Opening::Unchecked;
}
