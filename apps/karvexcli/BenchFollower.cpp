#include "BenchFollower.h"

namespace {

constexpr uint32_t kLines = 0xFFFFFFu;
constexpr uint32_t kPulledUp = 0xFFFFFFu;
// Longer than any program takes to write one event, however loaded the machine.
constexpr qint64 kGiveUpMs = 1000;

} // namespace

uint32_t BenchFollower::Lines::levels() const
{
    if (!attached)
        return 0;
    return QSimLevelsOf(mask, latch, inputs, stuck) & kLines;
}

bool BenchFollower::Lines::apply(const QSimEvent &event, uint32_t deviceIndex)
{
    if (event.card != deviceIndex && event.card != QSIM_ALL_CARDS)
        return false;
    switch (event.kind) {
    case QSIM_EV_WRITE:
        latch = event.value;
        break;
    case QSIM_EV_DIRECTION:
        mask = event.value;
        break;
    case QSIM_EV_ATTACH:
    case QSIM_EV_RESET:
        // A card fresh from the box; a reset leaves the slot empty.
        *this = Lines{};
        inputs = kPulledUp;
        attached = event.kind == QSIM_EV_ATTACH;
        break;
    case QSIM_EV_DETACH:
        attached = false;
        break;
    case QSIM_EV_INPUTS:
        inputs = event.value;
        break;
    case QSIM_EV_STUCK:
        stuck = event.value;
        break;
    default: // open and close change no line: a closing program switches its ports first
        break;
    }
    return true;
}

void BenchFollower::start()
{
    // The state and the head must belong together: read until no event came in between.
    uint64_t head = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        head = QSimEventHead();
        m_lines.attached = QSimAttached(m_index) != 0;
        m_lines.inputs = QSimInputLevels(m_index);
        m_lines.stuck = QSimStuckLow(m_index);
        m_lines.latch = QSimOutputLatch(m_index);
        m_lines.mask = QSimDirectionMask(m_index);
        if (QSimEventHead() == head)
            break;
    }
    m_next = head + 1;
}

void BenchFollower::poll(const EventHandler &onEvent, const GapHandler &onGap)
{
    uint64_t head = QSimEventHead();
    while (m_next <= head) {
        if (m_next + QSIM_EVENT_CAPACITY <= head) {
            const uint64_t oldestKept = head - QSIM_EVENT_CAPACITY + 1;
            onGap(m_next, oldestKept - m_next);
            m_next = oldestKept;
            m_unreadable.invalidate();
            continue;
        }
        QSimEvent event{};
        if (!QSimEventAt(m_next, &event)) {
            const uint64_t newHead = QSimEventHead();
            if (m_next + QSIM_EVENT_CAPACITY <= newHead) {
                head = newHead; // overwritten while we looked: a gap, taken above
                continue;
            }
            if (!m_unreadable.isValid())
                m_unreadable.start();
            if (m_unreadable.elapsed() < kGiveUpMs)
                return; // still being written: next time
            onGap(m_next, 1);
            ++m_next;
            m_unreadable.invalidate();
            continue;
        }
        m_unreadable.invalidate();
        ++m_next;
        if (m_lines.apply(event, m_index))
            onEvent(event, m_lines);
    }
}
