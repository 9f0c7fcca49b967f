// Recording stand-in for the window system in tests: keeps every box, every message-processing
// round, every sleep and every plain message in one ordered log, shows nothing and sleeps not at
// all. Callbacks run while a box "is open" and while messages are processed, so tests can
// re-enter the component exactly where the real windows would let a handler run.
#pragma once

#include <karvex/AppServices.h>

#include <QList>
#include <QString>
#include <functional>

namespace karvex {

struct FakeBox
{
    QString text;
    QString caption;
    uint32_t flags = 0;
};

class FakeAppServices : public AppServices
{
public:
    enum class Kind { Box, Process, Sleep, Message };
    struct Event
    {
        Kind kind;
        int index; // into boxes or messages for Box and Message; the sleep in ms for Sleep
    };

    int ShowMessageBox(const QString &text, const QString &caption, uint32_t flags) override;
    void ProcessMessages() override;
    void Sleep(uint32_t milliseconds) override;
    void ShowMessage(const QString &text) override;

    // Runs while the box is open, with the box's number (0 for the first box of this fake).
    std::function<void(const FakeBox &, int)> onBox;
    // Runs inside every message-processing round, with the round's number.
    std::function<void(int)> onProcess;

    QList<FakeBox> boxes;
    QList<QString> messages;
    QList<Event> events;
    int processCount = 0;
    int sleepCount = 0;

    // The flags of every box so far, in order.
    QList<uint32_t> boxFlags() const;
    int count(Kind kind) const;
    void clear();
};

// Installs a fresh fake for the lifetime of a test.
class FakeAppScope
{
public:
    FakeAppServices fake;

private:
    ScopedAppServices m_scope{fake}; // made after the fake and gone before it
};

} // namespace karvex
