#include "BenchFollower.h"

namespace {

// Longer than any program takes to write one event, however loaded the machine.
constexpr qint64 kGiveUpMs = 1000;

} // namespace

void BenchFollower::start()
{
    uint64_t head = 0;
    m_card = karvex::CardState::readWithHead(m_index, head);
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
        if (m_card.apply(event, m_index))
            onEvent(event, m_card);
    }
}
