// A card's changes for Python: a thread per watched card hands each change of the chosen lines and
// edges to every watch of the card, in order, through a queue behind a mutex; a watch waits on it
// with the GIL let go, or, for asyncio, on an eventfd that each change makes readable.
// On the simulated bench the thread follows the bench's event ring (as the card service does) and
// misses no change; it never touches the card service, whose reads, writes and opening stay with
// Python's threads. The vendor's library tells no changes: there the thread reads the card at an
// interval, through a read the card's owner gives it (which keeps the card library's calls of one
// card apart), and a change shorter than the interval is not seen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class BenchFollower;

namespace karvex::python {

// One line's change: its new level and the bench's time stamp (CLOCK_MONOTONIC, ns).
struct Change
{
    int line = 0;
    int level = 0;
    uint64_t timeNs = 0;
    uint32_t lines = 0; // all 24 lines after the change
};

// What one watch asked for, and the changes that came for it.
class Subscription
{
public:
    Subscription(uint32_t lines, bool rising, bool falling);
    ~Subscription();
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;

    // From the follower: the lines went from before to after at timeNs.
    void offer(uint32_t before, uint32_t after, uint64_t timeNs);
    // From the follower: the card went (pulled, its handle lost); nothing comes after this.
    void pulled();

    // The next change, waiting up to timeoutMs (-1: without end) with the GIL let go and
    // Python's signal handlers run between slices; empty on a timeout. Pulled: nothing is queued
    // any more and the card went.
    std::optional<Change> next(int64_t timeoutMs, bool &wentAway);
    // What is queued now, at once; for asyncio.
    std::vector<Change> take(bool &wentAway);
    // A descriptor that is readable while changes are queued (eventfd); -1 when none could be
    // made.
    int fileno();

private:
    void wake();

    const uint32_t m_lines;
    const bool m_rising;
    const bool m_falling;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Change> m_queue;
    bool m_pulled = false;
    int m_eventFd = -1;
};

// The time stamps of changes: CLOCK_MONOTONIC in ns, as time.monotonic_ns().
uint64_t monotonicNow();

// Follows one card in a thread of its own while watches are open, sleeping while none is.
class CardFollower
{
public:
    // The card's 24 lines, read now; empty when the read no longer reaches the card (pulled, its
    // handle lost, or the card closed).
    using Read = std::function<std::optional<uint32_t>()>;

    // Follows the event ring of the simulated bench's card slot.
    explicit CardFollower(uint32_t deviceIndex);
    // Reads the card every interval with read, which the thread calls with no lock of its own
    // held but this follower's.
    CardFollower(Read read, std::chrono::nanoseconds interval);
    ~CardFollower();
    CardFollower(const CardFollower &) = delete;
    CardFollower &operator=(const CardFollower &) = delete;

    // Changes from now on go to the subscription too, until it is dropped.
    void add(const std::shared_ptr<Subscription> &subscription);

private:
    void run();
    // Called with m_mutex held, for the watches in m_now.
    void changed(uint32_t lines, uint64_t timeNs);
    void away();

    uint32_t m_index = 0;
    Read m_read; // set: the card is read at m_interval, not followed
    std::chrono::nanoseconds m_interval{0};
    std::unique_ptr<BenchFollower> m_follower;
    uint32_t m_last = 0;
    bool m_gone = false; // the card went: its watches were told, and every later one is
    std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stop = false;
    std::vector<std::weak_ptr<Subscription>> m_subscriptions;
    std::vector<std::shared_ptr<Subscription>> m_now; // the live ones, while the thread looks
    std::thread m_thread;
};

} // namespace karvex::python
