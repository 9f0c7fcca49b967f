// What the card component asks of the window system: a modal message box, processing of the
// pending window messages, a 1 ms sleep and the plain message. One replaceable instance serves
// the whole program, so tests can put a recording fake in place of the real windows.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>

class QEventLoop;
class QSocketNotifier;

namespace karvex {

// The flags of a message box: its button (always the one OK button) and at most one icon.
namespace BoxFlag {
inline constexpr uint32_t Ok = 0x00;
inline constexpr uint32_t IconError = 0x10;
inline constexpr uint32_t IconQuestion = 0x20;
inline constexpr uint32_t IconWarning = 0x30;
inline constexpr uint32_t IconInformation = 0x40;
inline constexpr uint32_t IconMask = 0xF0;
} // namespace BoxFlag

// What ShowMessageBox returns: the only button a box has.
namespace BoxResult {
inline constexpr int Ok = 1;
} // namespace BoxResult

class AppServices
{
public:
    virtual ~AppServices();

    // Shows a modal box with an OK button and returns when the user has closed it. The text may
    // break its lines with line feed then carriage return; the box shows plain lines.
    virtual int ShowMessageBox(const QString &text, const QString &caption, uint32_t flags) = 0;
    // Dispatches all window messages that are pending now, then returns.
    virtual void ProcessMessages() = 0;
    // Sleeps for about the given number of milliseconds without dispatching anything.
    virtual void Sleep(uint32_t milliseconds) = 0;
    // The plain modal message: OK button, no icon, the application title as caption.
    virtual void ShowMessage(const QString &text) = 0;
};

// The services in force: an installed replacement, else the program's default services, else the
// message boxes in a program with a window application object, else the window-less services.
AppServices &appServices();
// Installs a replacement (not owned); nullptr puts the program's default services back.
void setAppServices(AppServices *services);
// The replacement installed now, or nullptr.
AppServices *installedAppServices();
// The services a program uses when nothing else is installed (not owned); the kit's application
// object sets its message boxes here. nullptr: the services chosen by the kind of program, below.
void setDefaultAppServices(AppServices *services);
// The services of a program that has a window application object (a QApplication) and no
// default of its own: the kit's window layer registers its message boxes here as soon as it is
// linked into the program. A program without a QApplication, or without the window layer, gets
// the window-less services.
void setWindowAppServices(AppServices *services);

// The services of a program without windows: each box is written to standard error as its
// caption on a line of its own, then its text as plain lines; pending events are processed through
// the Qt event loop, and sleeps are real. A box can also wait for the user to press Enter, as a
// box waits for its OK button.
class TerminalAppServices : public AppServices
{
public:
    TerminalAppServices();
    ~TerminalAppServices() override;

    int ShowMessageBox(const QString &text, const QString &caption, uint32_t flags) override;
    void ProcessMessages() override;
    void Sleep(uint32_t milliseconds) override;
    void ShowMessage(const QString &text) override;

    // Written before every caption and plain message, e.g. the program's name and its card.
    void setPrefix(const QString &prefix) { m_prefix = prefix; }
    // From now on every box ends with prompt and waits for a line (Enter) on the file descriptor
    // inputFd, usually 0; -1 (the default) lets boxes return at once. While a box waits, the Qt
    // event loop runs when an application object exists, so timers and notifiers go on. End of
    // input counts as Enter, for this box and every later one. Unless a terminal echoed the
    // user's Enter or the prompt ends its own line, a line break follows the prompt, so that the
    // next text starts a line.
    void setPromptInput(int inputFd, const QString &prompt);
    // Ends a wait in progress and lets every later box return at once: for a program that is told
    // to stop while a box waits.
    void stopWaiting();

protected:
    // What a box does after it is written: waits for Enter while prompting is set up. For
    // services that write the box their own way.
    void waitForEnter();

private:
    void waitForLine();
    bool readOneByte(); // true when the wait is over: a line ended, or the input did

    QString m_prefix;
    QString m_prompt;
    int m_inputFd = -1;
    bool m_inputEnded = false;
    bool m_lineEnded = false;
    bool m_stopped = false;
    // A handler that runs while a box waits may show a box of its own: the innermost wait takes
    // the next line.
    QList<QEventLoop *> m_waits;
    QSocketNotifier *m_notifier = nullptr;
};

// Turns a text broken with line feed + carriage return (or any other mix of the two) into lines
// separated by single line feeds, as a Qt widget shows them.
QString plainLines(const QString &text);

// Installs a replacement for the lifetime of a scope, then puts back what was there before.
class ScopedAppServices
{
public:
    explicit ScopedAppServices(AppServices &services) : m_previous(installedAppServices())
    {
        setAppServices(&services);
    }
    ~ScopedAppServices() { setAppServices(m_previous); }
    ScopedAppServices(const ScopedAppServices &) = delete;
    ScopedAppServices &operator=(const ScopedAppServices &) = delete;

private:
    AppServices *m_previous;
};

} // namespace karvex
