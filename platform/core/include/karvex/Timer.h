// TTimer: calls OnTimer on the GUI thread every Interval milliseconds while Enabled, with a true
// 1 ms period where the system offers one. Ticks never overlap: a tick that comes due while
// OnTimer is still running (say, in a message box it opened) is dropped, as are expirations that
// piled up while the thread was busy.
#pragma once

#include <karvex/Events.h>

#include <QObject>
#include <memory>

class TTimer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled NOTIFY EnabledChanged)
    Q_PROPERTY(uint Interval READ Interval WRITE setInterval)

public:
    // Enabled with an interval of 1000 ms, but silent until it has a handler.
    explicit TTimer(QObject *owner = nullptr);
    // Safe while enabled, and from inside OnTimer.
    ~TTimer() override;

    bool Enabled() const { return m_enabled; }
    // False stops the timer at once: no tick runs after this returns.
    void setEnabled(bool enabled);

    // 0 stops the timer; a change restarts the period.
    uint Interval() const { return m_interval; }
    void setInterval(uint milliseconds);

    void setOnTimer(TNotifyEvent handler);
    bool hasOnTimer() const { return static_cast<bool>(*m_handler); }

    // True while the timer is due to tick: enabled, an interval above 0 and a handler.
    bool isTicking() const;

signals:
    void EnabledChanged(bool enabled);

private:
    class Source;
    void update();
    void tick();

    bool m_enabled = true;
    uint m_interval = 1000;
    bool m_inTick = false;
    // Shared so that a tick keeps its handler alive when OnTimer replaces it, and can tell that
    // OnTimer destroyed the timer.
    std::shared_ptr<const TNotifyEvent> m_handler;
    std::shared_ptr<bool> m_alive;
    std::unique_ptr<Source> m_source;
};
