#include <karvex/Timer.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdint>

#ifdef __linux__
#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>
#endif

// What makes the ticks. On Linux a timerfd: a QTimer rounds every wait up to a whole millisecond
// and so falls well short of 1,000 ticks a second at a 1 ms interval. Elsewhere a precise QTimer.
class TTimer::Source
{
public:
    Source(TTimer *owner)
    {
#ifdef __linux__
        m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_fd >= 0) {
            m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, owner);
            m_notifier->setEnabled(false);
            QObject::connect(m_notifier, &QSocketNotifier::activated, owner, [this, owner] {
                drain();
                owner->tick();
            });
            return;
        }
#endif
        m_qtimer = new QTimer(owner);
        m_qtimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_qtimer, &QTimer::timeout, owner, [owner] { owner->tick(); });
    }

    ~Source()
    {
        // The notifier and the QTimer are children of the timer and go with it; the descriptor
        // must not outlive the notifier that watches it, so stop watching first.
#ifdef __linux__
        if (m_fd >= 0) {
            delete m_notifier;
            ::close(m_fd);
        }
#endif
    }

    void start(uint milliseconds)
    {
#ifdef __linux__
        if (m_fd >= 0) {
            itimerspec period{};
            period.it_interval.tv_sec = milliseconds / 1000;
            period.it_interval.tv_nsec = long(milliseconds % 1000) * 1000000L;
            period.it_value = period.it_interval;
            timerfd_settime(m_fd, 0, &period, nullptr);
            m_notifier->setEnabled(true);
            return;
        }
#endif
        m_qtimer->start(int(std::min<uint>(milliseconds, uint(INT_MAX))));
    }

    void stop()
    {
#ifdef __linux__
        if (m_fd >= 0) {
            m_notifier->setEnabled(false);
            const itimerspec off{};
            timerfd_settime(m_fd, 0, &off, nullptr);
            drain();
            return;
        }
#endif
        m_qtimer->stop();
    }

private:
    void drain()
    {
#ifdef __linux__
        // The count of expirations is not used: one tick per wake-up, however late it is.
        uint64_t expirations = 0;
        while (::read(m_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
#endif
    }

#ifdef __linux__
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
#endif
    QTimer *m_qtimer = nullptr;
};

TTimer::TTimer(QObject *owner)
    : QObject(owner), m_handler(std::make_shared<const TNotifyEvent>()),
      m_alive(std::make_shared<bool>(true)), m_source(std::make_unique<Source>(this))
{
}

TTimer::~TTimer()
{
    *m_alive = false;
    m_source->stop();
}

bool TTimer::isTicking() const
{
    return m_enabled && m_interval > 0 && hasOnTimer();
}

void TTimer::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    update();
    emit EnabledChanged(enabled);
}

void TTimer::setInterval(uint milliseconds)
{
    if (milliseconds == m_interval)
        return;
    m_interval = milliseconds;
    update();
}

void TTimer::setOnTimer(TNotifyEvent handler)
{
    m_handler = std::make_shared<const TNotifyEvent>(std::move(handler));
    update();
}

void TTimer::update()
{
    m_source->stop();
    if (isTicking())
        m_source->start(m_interval);
}

void TTimer::tick()
{
    if (m_inTick || !isTicking())
        return;
    const std::shared_ptr<bool> alive = m_alive;
    const std::shared_ptr<const TNotifyEvent> handler = m_handler;
    m_inTick = true;
    (*handler)(this);
    if (!*alive)
        return;
    m_inTick = false;
}
