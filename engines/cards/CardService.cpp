#include "CardService.h"

#include "Values.h"

#ifdef KARVEX_SIMULATED_CARDS
#include "BenchFollower.h"
#else
#include <ctime>
#endif

namespace karvex {

namespace {

#ifdef KARVEX_SIMULATED_CARDS
// Reading the bench's ring costs next to nothing; the ring holds far more than comes in this time.
constexpr int kDefaultWatchMs = 5;
#else
// Each look is a read and a question over USB: often enough to catch a pull within a blink.
constexpr int kDefaultWatchMs = 20;

uint64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}
#endif

} // namespace

struct CardService::Card
{
    Card(int number, CardOpening opening, TKarvex::TQUSBLanguage language)
        : held(number, opening, language)
    {
    }

    HeldCard held;
    State state;
    bool latchOnCard = true; // state.latch is what the card holds
    // The component knows state.outputPorts; not yet when another program left ports driving.
    bool directionsTaken = true;
    bool lost = false;
    bool mayOpen = false; // the card may be opened when it is back
    bool opening = false;
#ifdef KARVEX_SIMULATED_CARDS
    std::unique_ptr<BenchFollower> follower;
#endif
};

CardService::CardService(CardOpening opening, TKarvex::TQUSBLanguage language, QObject *parent)
    : QObject(parent), m_opening(opening), m_language(language)
{
    m_watch.setInterval(kDefaultWatchMs);
    connect(&m_watch, &QTimer::timeout, this, &CardService::watch);
}

CardService::~CardService()
{
    m_watch.stop();
    m_cards.clear();
}

std::optional<std::pair<int, OpenRefusal>> CardService::open(const QList<int> &cards)
{
    for (const int number : cards) {
        if (m_cards.count(number) != 0)
            continue;
        auto card = std::make_unique<Card>(number, m_opening, m_language);
        if (beforeOpening)
            beforeOpening(number);
        card->opening = true;
        const std::optional<OpenRefusal> why = card->held.open();
        card->opening = false;
        if (why)
            return std::make_pair(number, *why);
        takeState(*card);
        m_cards.emplace(number, std::move(card));
    }
    if (!m_cards.empty() && !m_manual)
        m_watch.start();
    return std::nullopt;
}

QList<int> CardService::cards() const
{
    QList<int> out;
    for (const auto &entry : m_cards)
        out.append(entry.first);
    return out;
}

CardService::Card *CardService::find(int card) const
{
    const auto it = m_cards.find(card);
    return it == m_cards.end() ? nullptr : it->second.get();
}

// What the card latched on opening: the check leaves every line high and every port an input;
// without it, the ports another program left driving go on driving what they drive, and every
// other line's latch is what it reads.
void CardService::takeState(Card &card)
{
    TKarvex &karvex = *card.held.karvex();
    State &state = card.state;
    state.available = true;
    state.lines = karvex.ReadPorts() & kAllLines;
    state.outputPorts = 0;
    if (m_opening == CardOpening::Checked) {
        state.latch = kAllLines;
        card.latchOnCard = true;
    } else {
        const auto left = card.held.leftBehind();
        state.outputPorts = left ? left->outputPorts : 0;
        const quint32 driven = outputLines(state.outputPorts);
        state.latch = ((left ? left->latch : 0) & driven) | (state.lines & ~driven);
        card.latchOnCard = false;
    }
    card.directionsTaken = state.outputPorts == 0;
#ifdef KARVEX_SIMULATED_CARDS
    card.follower = std::make_unique<BenchFollower>(uint32_t(card.held.card() - 1));
    card.follower->start();
#endif
}

bool CardService::available(int card)
{
    Card *c = find(card);
    return c && !c->lost && !c->opening && stillReaches(*c);
}

CardService::State CardService::state(int card) const
{
    const Card *c = find(card);
    if (!c)
        return {};
    State out = c->state;
    out.available = !c->lost && !c->opening;
    return out;
}

bool CardService::stillReaches(Card &card)
{
    if (card.held.reaches())
        return true;
    lose(card);
    return false;
}

void CardService::lose(Card &card)
{
    if (card.lost)
        return;
    card.lost = true;
    card.mayOpen = true;
    card.state.available = false;
    emit pulled(card.held.card());
}

std::optional<quint32> CardService::readLines(int card)
{
    Card *c = find(card);
    if (!c || c->lost || c->opening)
        return std::nullopt;
    const quint32 word = c->held.karvex()->ReadPorts();
    // A pulled card reads 0: whether a read of 0 reached it is asked after it. Any other word
    // came from the card.
    if (word == 0 && !stillReaches(*c))
        return std::nullopt;
    return word & kAllLines;
}

CardService::Result CardService::write(Card &card, quint32 word)
{
    word &= kAllLines;
    card.held.karvex()->WritePorts(word);
    if (!stillReaches(card))
        return Result::Unavailable;
    card.latchOnCard = true;
    if (card.state.latch != word) {
        card.state.latch = word;
        emit latchChanged(card.held.card(), word);
    }
    return Result::Done;
}

// The card when it may be written; otherwise why not, in refusal.
CardService::Card *CardService::writable(int card, Result &refusal) const
{
    Card *c = find(card);
    refusal = m_opening == CardOpening::ReadOnly ? Result::ReadOnly
              : !c || c->lost || c->opening      ? Result::Unavailable
                                                 : Result::Done;
    return refusal == Result::Done ? c : nullptr;
}

CardService::Result CardService::writeWord(int card, quint32 word)
{
    Result refusal{};
    Card *c = writable(card, refusal);
    if (!c)
        return refusal;
    return write(*c, word);
}

CardService::Result CardService::writeLines(int card, quint32 lines, quint32 levels)
{
    Result refusal{};
    Card *c = writable(card, refusal);
    if (!c)
        return refusal;
    lines &= kAllLines;
    if ((lines & ~outputLines(c->state.outputPorts)) != 0)
        return Result::InputPort;
    return write(*c, (c->state.latch & ~lines) | (levels & lines));
}

CardService::Result CardService::writePort(int card, int port, quint8 byte)
{
    Result refusal{};
    Card *c = writable(card, refusal);
    if (!c)
        return refusal;
    if (port < 0 || port >= kPortsPerCard || ((c->state.outputPorts >> port) & 1u) == 0)
        return Result::InputPort;
    const int shift = kLinesPerPort * port;
    return write(*c, (c->state.latch & ~(0xFFu << shift)) | (quint32(byte) << shift));
}

CardService::Result CardService::setOutputPorts(int card, quint32 mask)
{
    Result refusal{};
    Card *c = writable(card, refusal);
    if (!c)
        return refusal;
    mask &= kAllPorts;
    TKarvex &karvex = *c->held.karvex();
    if (!c->directionsTaken) {
        // The component would otherwise send the ports it never switched as inputs.
        karvex.AdoptPortDirections(c->state.outputPorts);
        c->directionsTaken = true;
    }
    if (!c->latchOnCard && (mask & ~c->state.outputPorts) != 0) {
        karvex.WritePorts(c->state.latch);
        c->latchOnCard = true;
    }
    for (int port = 0; port < kPortsPerCard; ++port) {
        const auto wanted = (mask >> port) & 1u ? TKarvex::qoutput : TKarvex::qinput;
        if (portCommand(karvex, port) != wanted)
            setPortCommand(karvex, port, wanted);
    }
    if (!stillReaches(*c))
        return Result::Unavailable;
    if (c->state.outputPorts != mask) {
        c->state.outputPorts = mask;
        emit directionsChanged(card, mask);
    }
    return Result::Done;
}

void CardService::recover(int card)
{
    if (Card *c = find(card)) {
        if (!c->lost && !c->opening)
            stillReaches(*c);
        tryReopen(*c);
    }
}

void CardService::setWatchInterval(int milliseconds)
{
    m_manual = milliseconds <= 0;
    if (m_manual)
        m_watch.stop();
    else
        m_watch.setInterval(milliseconds);
    if (!m_manual && !m_cards.empty() && !m_watch.isActive())
        m_watch.start();
}

void CardService::poll()
{
    watch();
}

void CardService::watch()
{
    // A handler may open or close cards of its own; the numbers are taken first.
    for (const int number : cards()) {
        Card *c = find(number);
        if (!c || c->opening)
            continue;
        if (c->lost) {
            tryReopen(*c);
            continue;
        }
        follow(*c);
    }
}

void CardService::follow(Card &card)
{
    const int number = card.held.card();
#ifdef KARVEX_SIMULATED_CARDS
    auto changed = [&](quint32 lines, uint64_t timeNs) {
        const quint32 before = card.state.lines;
        if (lines == before)
            return;
        card.state.lines = lines;
        emit linesChanged(number, lines, before, timeNs);
    };
    card.follower->poll(
        [&](const QSimEvent &event, const CardState &after) {
            changed(after.levels() & kAllLines, event.timeNs);
        },
        [&](uint64_t, uint64_t) {
            // Events the ring no longer holds: what they did is read from the card as it is.
            changed(CardState::read(uint32_t(number - 1)).levels() & kAllLines, monotonicNs());
        },
        [](const QString &) {});
    stillReaches(card);
#else
    const quint32 lines = card.held.karvex()->ReadPorts() & kAllLines;
    if (!stillReaches(card))
        return;
    const quint32 before = card.state.lines;
    if (lines != before) {
        card.state.lines = lines;
        emit linesChanged(number, lines, before, monotonicNs());
    }
#endif
}

void CardService::tryReopen(Card &card)
{
    if (!card.lost || card.opening)
        return;
    if (!card.held.present()) {
        card.mayOpen = true;
        return;
    }
    // Once each time the card comes back: a card that fails its check is not driven again and
    // again.
    if (!card.mayOpen)
        return;
    card.mayOpen = false;
    card.opening = true;
    if (beforeOpening)
        beforeOpening(card.held.card());
    const std::optional<OpenRefusal> why = card.held.open();
    card.opening = false;
    if (why) {
        emit reopenFailed(card.held.card(), *why);
        return;
    }
    card.lost = false;
    const quint32 before = card.state.lines;
    takeState(card);
    emit back(card.held.card());
    if (card.state.lines != before)
        emit linesChanged(card.held.card(), card.state.lines, before, monotonicNs());
}

} // namespace karvex
