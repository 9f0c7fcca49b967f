// Plays a recording onto one card's outside levels on the simulated bench, each change at its own
// absolute deadline (the start plus the change's time in the recording, scaled by the speed), so
// that one late change does not make the ones after it late too; and keeps how late they came.
#pragma once

#include "Recording.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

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

// Runs on a timerfd in the thread's event loop; onEnd is called once the last change is applied
// (never when looping).
class Player
{
public:
    Player(uint32_t index, const Recording &recording, uint32_t lines, double speed, bool loop,
           std::function<void()> onEnd);
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    // Applies what is due at once and arms the timer; false, with error set, without a timer.
    bool start(QString &error);
    void stop();

    bool done() const { return m_done; }
    quint64 applied() const { return m_applied; }
    // How often the recording started over.
    quint64 round() const { return m_round; }
    int64_t elapsedNs() const;
    const Lateness &lateness() const { return m_lateness; }

private:
    int64_t deadlineOf(qsizetype change) const;
    // Applies every change that is due and arms the timer for the next. A few at a time when
    // they are all due at once, so that Ctrl+C is heard between them.
    void play();
    void apply(const RecordedChange &change, int64_t deadline);
    void arm(int64_t deadline);

    struct TimerFd
    {
        int fd = -1;
        ~TimerFd();
    };

    uint32_t m_index;
    const Recording &m_recording;
    uint32_t m_lines;
    double m_speed;
    bool m_loop;
    std::function<void()> m_onEnd;
    TimerFd m_timer;
    std::unique_ptr<QSocketNotifier> m_notifier; // destroyed before the descriptor it watches
    int64_t m_startNs = 0;
    qsizetype m_next = 0;
    quint64 m_round = 0;
    quint64 m_applied = 0;
    bool m_done = false;
    Lateness m_lateness;
};
