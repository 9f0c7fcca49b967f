#include "Player.h"

#include "BenchFollower.h"

#include <karvex/qlib32sim.h>

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// The bench's clock, signed for arithmetic with deadlines.
int64_t nowNs()
{
    return int64_t(monotonicNs());
}

} // namespace

void Lateness::add(int64_t ns)
{
    ns = std::max<int64_t>(ns, 0);
    ++m_counts[size_t(std::min<int64_t>(ns / 1000, int64_t(kBuckets - 1)))];
    m_maxNs = std::max(m_maxNs, ns);
    ++m_total;
}

double Lateness::percentileMs(double share) const
{
    if (m_total == 0)
        return 0.0;
    const quint64 within = quint64(std::ceil(double(m_total) * share));
    quint64 seen = 0;
    for (size_t us = 0; us + 1 < kBuckets; ++us) {
        seen += m_counts[us];
        if (seen >= within)
            return double(us + 1) / 1e3;
    }
    return maxMs();
}

Player::TimerFd::~TimerFd()
{
    if (fd >= 0)
        ::close(fd);
}

Player::Player(uint32_t index, const Recording &recording, uint32_t lines, double speed, bool loop,
               std::function<void()> onEnd)
    : m_index(index), m_recording(recording), m_lines(lines), m_speed(speed), m_loop(loop),
      m_onEnd(std::move(onEnd))
{
}

Player::~Player() = default;

bool Player::start(QString &error)
{
    // The kernel may otherwise put a wake-up off by up to 50 us to gather it with others.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    m_timer.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timer.fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_timer.fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_timer.fd, &expirations, sizeof expirations);
        play();
    });
    m_startNs = nowNs();
    play();
    return true;
}

void Player::stop()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
}

int64_t Player::elapsedNs() const
{
    return nowNs() - m_startNs;
}

int64_t Player::deadlineOf(qsizetype change) const
{
    const long double at = (long double)(m_round) * (long double)(m_recording.lengthNs) +
                           (long double)(m_recording.changes[change].ns);
    return m_startNs + int64_t(std::llround(at / (long double)(m_speed)));
}

void Player::play()
{
    for (int burst = 0; burst < 256; ++burst) {
        if (m_next == m_recording.changes.size()) {
            if (!m_loop) {
                m_done = true;
                stop();
                m_onEnd();
                return;
            }
            m_next = 0;
            ++m_round;
        }
        const int64_t deadline = deadlineOf(m_next);
        if (deadline > nowNs()) {
            arm(deadline);
            return;
        }
        apply(m_recording.changes[m_next++], deadline);
    }
    arm(nowNs());
}

void Player::apply(const RecordedChange &change, int64_t deadline)
{
    const uint32_t driven = change.known & m_lines;
    const uint32_t before = QSimInputLevels(m_index);
    const uint32_t after = (before & ~driven) | (change.value & driven);
    if (after == before)
        return;
    QSimSetInputLevels(m_index, after);
    m_lateness.add(nowNs() - deadline);
    ++m_applied;
}

void Player::arm(int64_t deadline)
{
    itimerspec when{};
    when.it_value.tv_sec = time_t(deadline / 1000000000);
    when.it_value.tv_nsec = long(deadline % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1; // zero would disarm it
    timerfd_settime(m_timer.fd, TFD_TIMER_ABSTIME, &when, nullptr);
}
