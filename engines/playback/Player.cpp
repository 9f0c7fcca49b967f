/*
 * Plays a recording's changes onto a simulated card's input levels and keeps a histogram of how
 * late each change came. start rewinds the recording, opens a non-blocking timerfd, starts
 * following the bench's event ring, and plays whatever is due. After that, the timerfd's notifier
 * calls play at each armed deadline, while a 50 ms timer looks for a pull between changes. play
 * applies the due changes in bursts of up to 256, each deadline counted from the start rather than
 * from the change before, and then arms the timer; end runs at most once, stops both sources and
 * calls onEnd.
 */
#include "Player.h"

#include "BenchFollower.h"

#include <karvex/qlib32sim.h>

#include <QSocketNotifier>
#include <QTimer>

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
    // A change applied early counts as zero lateness, and whole microseconds pick the bucket: 2.7
    // ms goes to bucket 2700, and everything from 100 ms on goes to the last bucket.
    ns = std::max<int64_t>(ns, 0);
    ++m_counts[size_t(std::min<int64_t>(ns / 1000, int64_t(kBuckets - 1)))];
    m_maxNs = std::max(m_maxNs, ns);
    ++m_total;
}

double Lateness::percentileMs(double share) const
{
    if (m_total == 0)
        return 0.0;
    // The count that the share must reach, rounded up: 99% of 250 changes is 247.5, so 248. Bucket
    // us holds lateness below us+1 microseconds, so that bound is returned, and the last bucket
    // leaves maxMs().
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

int64_t Player::scaledNs(int64_t ns, double speed)
{
    // long double keeps the division from overflowing; the negated comparison also sends infinity
    // and NaN from a zero speed to the refusal value.
    const long double scaled = (long double)(ns) / (long double)(speed);
    if (!(scaled <= (long double)(kLongestWaitNs)))
        return kLongestWaitNs + 1;
    return int64_t(std::llround(scaled));
}

Player::Player(uint32_t index, Recording &recording, uint32_t lines, double speed, bool loop,
               std::function<void()> onEnd)
    : m_index(index), m_recording(recording), m_lines(lines), m_speed(speed), m_loop(loop),
      m_onEnd(std::move(onEnd))
{
}

Player::~Player() = default;

bool Player::start(QString &error)
{
    if (!m_recording.changes.rewind()) {
        error = m_recording.changes.errorString();
        return false;
    }
    // The kernel may otherwise put a wake-up off by up to 50 us to gather it with others.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    m_timer.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timer.fd < 0) {
        error = QStringLiteral("no timer to play on: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Reading the expiration count clears the descriptor's readiness; otherwise the notifier would
    // fire again at once.
    m_notifier = std::make_unique<QSocketNotifier>(m_timer.fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_timer.fd, &expirations, sizeof expirations);
        play();
    });
    // With its own pid, followCard can tell the player's input events from those of other
    // processes on the same card.
    m_pid = uint32_t(::getpid());
    m_follower = std::make_unique<BenchFollower>(m_index);
    m_follower->start();
    m_watch = std::make_unique<QTimer>();
    m_watch->setInterval(50);
    QObject::connect(m_watch.get(), &QTimer::timeout, m_watch.get(), [this] {
        followCard(std::nullopt);
        if (m_pulled)
            end();
    });
    m_watch->start();
    m_startNs = nowNs();
    // A card already absent at the start counts as pulled at zero, and the first play ends at
    // once.
    if (!m_follower->card().attached)
        notePull(m_startNs);
    m_hasNext = fetch();
    play();
    return true;
}

void Player::stop()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_watch)
        m_watch->stop();
}

void Player::end()
{
    if (m_ended)
        return;
    m_ended = true;
    stop();
    m_onEnd();
}

int64_t Player::elapsedNs() const
{
    return nowNs() - m_startNs;
}

int64_t Player::deadlineOf(int64_t ns) const
{
    // A loop that has gone round for centuries waits at the farthest time the clock can hold.
    constexpr long double kFarthest = (long double)(int64_t(1) << 62);
    // Full rounds of the recording plus the change's time, over the speed: round 2 of a 10 s
    // recording at speed 2, with the change at 1 s, gives (20 + 1) / 2 = 10.5 s after the start.
    const long double at =
        ((long double)(m_round) * (long double)(m_recording.lengthNs) + (long double)(ns)) /
        (long double)(m_speed);
    return m_startNs + int64_t(std::llround(std::min(at, kFarthest)));
}

bool Player::fetch()
{
    ChangeStore &changes = m_recording.changes;
    if (changes.next(m_next))
        return true;
    // Starts over only at a clean end, and the round counts only when the rewound recording yields
    // a change, so an empty recording ends instead of looping.
    if (changes.errorString().isEmpty() && m_loop && changes.rewind() && changes.next(m_next)) {
        ++m_round;
        return true;
    }
    // At a clean end the error string is empty, which leaves m_failure empty so that play counts
    // the play as done.
    m_failure = changes.errorString();
    return false;
}

void Player::play()
{
    if (m_ended)
        return;
    for (int burst = 0; burst < 256; ++burst) {
        if (m_pulled || !m_failure.isEmpty() || !m_hasNext) {
            // Done only when the changes ran out; a pull or a failure is never done.
            m_done = !m_pulled && m_failure.isEmpty();
            end();
            return;
        }
        const int64_t deadline = deadlineOf(m_next.ns);
        if (deadline > nowNs()) {
            arm(deadline);
            return;
        }
        apply(m_next, deadline);
        m_hasNext = fetch();
    }
    // Arming at the current time makes the timerfd ready on the next pass of the event loop, so
    // other events get their turn before the next burst.
    arm(nowNs());
}

void Player::apply(const RecordedChange &change, int64_t deadline)
{
    // Only lines that the change knows and that this player was given are moved: with known 0x05,
    // value 0x04 and before 0x03, after is 0x02 | 0x04 = 0x06.
    const uint32_t driven = change.known & m_lines;
    const uint32_t before = QSimInputLevels(m_index);
    const uint32_t after = (before & ~driven) | (change.value & driven);
    // A change that moves nothing is neither set, counted nor timed.
    if (after == before)
        return;
    QSimSetInputLevels(m_index, after);
    if (!followCard(after))
        return;
    m_lateness.add(nowNs() - deadline);
    ++m_applied;
}

bool Player::followCard(std::optional<uint32_t> set)
{
    // The bench's ring puts every change in order: a pull before the player's own event took the
    // card that the levels were meant for, one after it came too late to matter.
    bool seenOwn = !set;
    bool reached = !m_pulled;
    bool gap = false;
    m_follower->poll(
        [&](const QSimEvent &event, const karvex::CardState &) {
            if (!seenOwn && event.kind == QSIM_EV_INPUTS && event.pid == m_pid &&
                event.card == m_index && event.value == *set) {
                seenOwn = true;
            } else if (event.kind == QSIM_EV_DETACH || event.kind == QSIM_EV_ATTACH ||
                       event.kind == QSIM_EV_RESET) {
                notePull(int64_t(event.timeNs));
                reached = reached && seenOwn;
            }
        },
        [&](uint64_t, uint64_t) { gap = true; }, [](const QString &) {});
    // Events the ring no longer holds, or the player's own not read yet: the card as it is now.
    if ((gap || !seenOwn) && !QSimAttached(m_index)) {
        notePull(nowNs());
        reached = false;
    }
    return reached;
}

void Player::notePull(int64_t atNs)
{
    // Only the first pull is kept; its time counts from the start and is never negative.
    if (m_pulled)
        return;
    m_pulled = true;
    m_pulledAtNs = std::max<int64_t>(atNs - m_startNs, 0);
}

void Player::arm(int64_t deadline)
{
    itimerspec when{};
    when.it_value.tv_sec = time_t(deadline / 1000000000);
    when.it_value.tv_nsec = long(deadline % 1000000000);
    // A deadline of zero would disarm the timer, so one nanosecond is used instead.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1; // zero would disarm it
    timerfd_settime(m_timer.fd, TFD_TIMER_ABSTIME, &when, nullptr);
}
