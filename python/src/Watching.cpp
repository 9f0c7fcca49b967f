// Python's headers before Qt's: Qt's "slots" keyword would otherwise rename a field of theirs.
#include <pybind11/pybind11.h>

#include "Watching.h"

#include "Errors.h"

#include <karvex/Karvex.h>

#ifdef KARVEX_SIMULATED_CARDS
#include "BenchFollower.h"
#else
// No bench to follow on the vendor's library: every follower reads the card at an interval.
class BenchFollower
{
};
#endif

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace py = pybind11;

namespace karvex::python {

namespace {

// The ring is read this often: a change reaches a watch within about this time, and reading an
// empty ring costs next to nothing.
constexpr auto kFollowPeriod = std::chrono::microseconds(250);
// A watch that nobody reads stops growing here and takes it as the card having gone from under
// it: a program that never reads must not eat the machine's memory.
constexpr size_t kMostQueued = size_t(1) << 22;

} // namespace

Subscription::Subscription(uint32_t lines, bool rising, bool falling)
    : m_lines(lines), m_rising(rising), m_falling(falling)
{
}

Subscription::~Subscription()
{
    if (m_eventFd >= 0)
        ::close(m_eventFd);
}

void Subscription::offer(uint32_t before, uint32_t after, uint64_t timeNs)
{
    const uint32_t rose = m_rising ? after & ~before & m_lines : 0;
    const uint32_t fell = m_falling ? before & ~after & m_lines : 0;
    if ((rose | fell) == 0)
        return;
    {
        const std::lock_guard lock(m_mutex);
        if (m_pulled)
            return;
        for (int line = 0; line < kLinesPerCard; ++line) {
            const uint32_t bit = 1u << line;
            if ((rose | fell) & bit)
                m_queue.push_back(Change{line, (after & bit) ? 1 : 0, timeNs, after});
        }
        if (m_queue.size() > kMostQueued) {
            m_queue.clear();
            m_pulled = true;
        }
    }
    wake();
}

void Subscription::pulled()
{
    {
        const std::lock_guard lock(m_mutex);
        m_pulled = true;
    }
    wake();
}

void Subscription::wake()
{
    m_changed.notify_all();
    const std::lock_guard lock(m_mutex);
    if (m_eventFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_eventFd, &one, sizeof one);
    }
}

std::optional<Change> Subscription::next(int64_t timeoutMs, bool &wentAway)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            const py::gil_scoped_release released;
            std::unique_lock lock(m_mutex);
            const auto slice =
                std::min(deadline, Clock::now() + std::chrono::milliseconds(kSignalSliceMs));
            m_changed.wait_until(lock, slice, [this] { return !m_queue.empty() || m_pulled; });
            if (!m_queue.empty()) {
                const Change change = m_queue.front();
                m_queue.pop_front();
                return change;
            }
            if (m_pulled) {
                wentAway = true;
                return std::nullopt;
            }
        }
        checkSignals();
        if (Clock::now() >= deadline)
            return std::nullopt;
    }
}

std::vector<Change> Subscription::take(bool &wentAway)
{
    const std::lock_guard lock(m_mutex);
    if (m_eventFd >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_eventFd, &count, sizeof count);
    }
    std::vector<Change> out(m_queue.begin(), m_queue.end());
    m_queue.clear();
    wentAway = out.empty() && m_pulled;
    return out;
}

int Subscription::fileno()
{
    const std::lock_guard lock(m_mutex);
    if (m_eventFd < 0) {
        m_eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_eventFd >= 0 && (!m_queue.empty() || m_pulled)) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(m_eventFd, &one, sizeof one);
        }
    }
    return m_eventFd;
}

uint64_t monotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

CardFollower::CardFollower(uint32_t deviceIndex) : m_index(deviceIndex)
{
#ifdef KARVEX_SIMULATED_CARDS
    // Taken here, before the watch that asked returns: no change after it is missed.
    m_follower = std::make_unique<BenchFollower>(deviceIndex);
    m_follower->start();
    m_last = m_follower->card().levels() & kAllLines;
    m_gone = !m_follower->card().attached;
#endif
    m_thread = std::thread([this] { run(); });
}

CardFollower::CardFollower(Read read, std::chrono::nanoseconds interval)
    : m_read(std::move(read)), m_interval(interval)
{
    m_thread = std::thread([this] { run(); });
}

CardFollower::~CardFollower()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        // A watch of a card that is closed waits for nothing more.
        for (const auto &s : m_subscriptions)
            if (auto live = s.lock())
                live->pulled();
    }
    m_stopping.notify_all();
    m_thread.join();
}

void CardFollower::add(const std::shared_ptr<Subscription> &subscription)
{
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_subscriptions, [](const auto &s) { return s.expired(); });
    // Idle, the follower read nothing: it starts again from the card as it is now, which no
    // watch has to be told of.
    if (m_subscriptions.empty() && !m_gone) {
        if (m_read) {
            const std::optional<uint32_t> lines = m_read();
            m_gone = !lines;
            m_last = lines.value_or(0) & kAllLines;
        } else {
#ifdef KARVEX_SIMULATED_CARDS
            m_follower->start();
            m_last = m_follower->card().levels() & kAllLines;
#endif
        }
    }
    m_subscriptions.push_back(subscription);
    if (m_gone)
        subscription->pulled();
    m_stopping.notify_all();
}

void CardFollower::changed(uint32_t lines, uint64_t timeNs)
{
    if (m_gone || lines == m_last)
        return;
    for (const auto &s : m_now)
        s->offer(m_last, lines, timeNs);
    m_last = lines;
}

void CardFollower::away()
{
    m_gone = true;
    for (const auto &s : m_now)
        s->pulled();
}

void CardFollower::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // The lock is held while the card is looked at: a watch added meanwhile gets every change
        // seen after it was added.
        m_now.clear();
        for (const auto &s : m_subscriptions)
            if (auto live = s.lock())
                m_now.push_back(std::move(live));
        if (m_now.empty() || m_gone) {
            // No watch is open, or the card went (its watches were told): nothing is read until
            // a watch of a card that is there opens.
            m_now.clear();
            m_subscriptions.clear();
            m_stopping.wait(lock,
                            [this] { return m_stop || (!m_subscriptions.empty() && !m_gone); });
            continue;
        }
        if (m_read) {
            // The time of the read, not of the change, which came at most one interval before.
            const std::optional<uint32_t> lines = m_read();
            if (!lines)
                away();
            else
                changed(*lines & kAllLines, monotonicNow());
        } else {
#ifdef KARVEX_SIMULATED_CARDS
            m_follower->poll(
                [&](const QSimEvent &event, const CardState &after) {
                    // A pull, or a bench started over, takes the handle: never lines falling.
                    if (event.kind == QSIM_EV_DETACH || event.kind == QSIM_EV_RESET ||
                        !after.attached)
                        away();
                    else
                        changed(after.levels() & kAllLines, event.timeNs);
                },
                [&](uint64_t, uint64_t) {
                    // Events the ring no longer holds: what they did is read from the card as it
                    // is.
                    const CardState state = CardState::read(m_index);
                    if (!state.attached)
                        away();
                    else
                        changed(state.levels() & kAllLines, monotonicNow());
                },
                [](const QString &) {});
#endif
        }
        m_now.clear();
        m_stopping.wait_for(lock, m_read ? m_interval : kFollowPeriod, [this] { return m_stop; });
    }
}

} // namespace karvex::python
