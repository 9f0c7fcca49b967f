// Plays a recording onto one card's outside levels on the simulated bench, each change at its own
// absolute deadline (the start plus the change's time in the recording, scaled by the speed), so
// that one late change does not make the ones after it late too; keeps how late they came, and
// notices a card pulled from under it.
#pragma once

#include "Recording.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class BenchFollower;
class QSocketNotifier;
class QTimer;

// How late the changes came: a count per microsecond up to 100 ms and one for everything later,
// so that a play that loops for days stays the same size.
class Lateness
{
public:
    void add(int64_t ns);
    double maxMs() const { return double(m_maxNs) / 1e6; }
    // The lateness that the given share of the changes kept within, in milliseconds, to the
    // microsecond; the largest when it falls past 100 ms.
    double percentileMs(double share) const;

private:
    static constexpr size_t kBuckets = 100001;
    std::vector<quint64> m_counts = std::vector<quint64>(kBuckets);
    int64_t m_maxNs = 0;
    quint64 m_total = 0;
};

// Runs on a timerfd in the thread's event loop, reading the recording's changes as it goes; onEnd
// is called once the last change is applied (never when looping), once the card is pulled, and
// once the changes cannot be read back. A pull is known from the bench's events: a change that
// went to an empty place (or to a card plugged in afresh) does not count as applied.
class Player
{
public:
    // The longest a play waits for a change: one further off is refused rather than applied at
    // once or at the wrong time.
    static constexpr int64_t kLongestWaitNs = int64_t(100) * 365 * 24 * 3600 * 1000000000;
    // The shortest round of a loop: the player keeps time to about a millisecond, and a shorter
    // round would only pour changes into the bench's ring as fast as it can.
    static constexpr int64_t kShortestLoopNs = 1000000;
    // How long a recording's time takes at the speed, to the nanosecond; kLongestWaitNs + 1 for
    // all that is longer.
    static int64_t scaledNs(int64_t ns, double speed);

    Player(uint32_t index, Recording &recording, uint32_t lines, double speed, bool loop,
           std::function<void()> onEnd);
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    // Applies what is due at once and arms the timer; false, with error set, without a timer or
    // when the changes cannot be read back.
    bool start(QString &error);
    void stop();

    bool done() const { return m_done; }
    // Done, pulled or failed: onEnd was called.
    bool ended() const { return m_ended; }
    // The card was pulled (or the bench reset) since the start; the changes after it were not
    // played.
    bool pulled() const { return m_pulled; }
    int64_t pulledAtNs() const { return m_pulledAtNs; }
    // Why the play ended early besides a pull; empty when it did not.
    QString failure() const { return m_failure; }
    // The changes that reached the card.
    quint64 applied() const { return m_applied; }
    // How often the recording started over.
    quint64 round() const { return m_round; }
    int64_t elapsedNs() const;
    const Lateness &lateness() const { return m_lateness; }

private:
    int64_t deadlineOf(int64_t ns) const;
    // The next change into m_next, starting over at the end when looping; false at the end.
    bool fetch();
    // Applies every change that is due and arms the timer for the next. A few at a time when
    // they are all due at once, so that Ctrl+C is heard between them.
    void play();
    // Counts the change only when it reached the card.
    void apply(const RecordedChange &change, int64_t deadline);
    // Reads the bench's events since the last look for a pull; set: the levels the player has
    // just set, whose own event tells whether the pull came before them. True when they reached
    // the card.
    bool followCard(std::optional<uint32_t> set);
    void notePull(int64_t atNs);
    void end();
    void arm(int64_t deadline);

    struct TimerFd
    {
        int fd = -1;
        ~TimerFd();
    };

    uint32_t m_index;
    Recording &m_recording;
    uint32_t m_lines;
    double m_speed;
    bool m_loop;
    std::function<void()> m_onEnd;
    TimerFd m_timer;
    std::unique_ptr<QSocketNotifier> m_notifier; // destroyed before the descriptor it watches
    std::unique_ptr<QTimer> m_watch;             // looks for a pull between changes
    std::unique_ptr<BenchFollower> m_follower;
    uint32_t m_pid = 0;
    int64_t m_startNs = 0;
    RecordedChange m_next{};
    bool m_hasNext = false;
    quint64 m_round = 0;
    quint64 m_applied = 0;
    bool m_done = false;
    bool m_ended = false;
    bool m_pulled = false;
    int64_t m_pulledAtNs = 0;
    QString m_failure;
    Lateness m_lateness;
};
