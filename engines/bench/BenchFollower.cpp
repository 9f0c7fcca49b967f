#include "BenchFollower.h"

#include <ctime>

namespace {

// Longer than any program takes to write one event, however loaded the machine.
constexpr qint64 kGiveUpMs = 1000;

} // namespace

uint64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void BenchFollower::start()
{
    uint64_t head = 0;
    m_card = karvex::CardState::readWithHead(m_index, head);
    // On a damaged head nothing can be followed until it is mended: the first head that can be
    // right counts as one that went back.
    m_head = head;
    m_next = head < QSIM_EVENT_NUMBER_LIMIT ? head + 1 : QSIM_EVENT_NUMBER_LIMIT;
}

bool BenchFollower::readHead(uint64_t &head, const DamageHandler &onDamage)
{
    head = QSimEventHead();
    if (head >= QSIM_EVENT_NUMBER_LIMIT) {
        onDamage(QStringLiteral("its newest event number %1 is past any the card library makes")
                     .arg(head));
        return false;
    }
    if (head < m_head) {
        onDamage(QStringLiteral("its newest event number went back from %1 to %2")
                     .arg(m_head)
                     .arg(head));
        m_head = head;
        m_next = head + 1;
        m_unreadable.invalidate();
        return false;
    }
    m_head = head;
    return true;
}

void BenchFollower::poll(const EventHandler &onEvent, const GapHandler &onGap,
                         const DamageHandler &onDamage)
{
    uint64_t head = 0;
    if (!readHead(head, onDamage))
        return;
    // Below, m_next <= head < QSIM_EVENT_NUMBER_LIMIT: no sum or difference wraps.
    while (m_next <= head) {
        if (head - m_next >= QSIM_EVENT_CAPACITY) {
            const uint64_t oldestKept = head - QSIM_EVENT_CAPACITY + 1;
            onGap(m_next, oldestKept - m_next);
            m_next = oldestKept;
            m_unreadable.invalidate();
            continue;
        }
        QSimEvent event{};
        if (!QSimEventAt(m_next, &event)) {
            if (!readHead(head, onDamage))
                return;
            if (head - m_next >= QSIM_EVENT_CAPACITY)
                continue; // overwritten while we looked: a gap, taken above
            if (!m_unreadable.isValid()) {
                m_unreadable.start();
                m_unreadableUpTo = head;
            }
            if (m_unreadable.elapsed() < kGiveUpMs)
                return; // still being written: next time
            // Every event announced when the wait began has had time to be written; those still
            // unreadable never will be, and go as one run.
            uint64_t end = m_next + 1;
            while (end <= m_unreadableUpTo && !QSimEventAt(end, nullptr))
                ++end;
            onGap(m_next, end - m_next);
            m_next = end;
            m_unreadable.invalidate();
            continue;
        }
        m_unreadable.invalidate();
        ++m_next;
        // Stamped by its writer before it was published, so never after now.
        if (event.timeNs > monotonicNs()) {
            onDamage(QStringLiteral("event %1 is stamped with a time that has not come yet")
                         .arg(event.seq));
            continue;
        }
        if (m_card.apply(event, m_index))
            onEvent(event, m_card);
    }
}
