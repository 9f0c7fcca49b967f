// What the card component asks of the window system: a modal message box, processing of the
// pending window messages, a 1 ms sleep and the plain message. One replaceable instance serves
// the whole program, so tests can put a recording fake in place of the real windows.
#pragma once

#include <QString>
#include <cstdint>

inline constexpr uint32_t MB_OK = 0x00;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_ICONMASK = 0xF0;
// What MessageBox returns: the only button a box has.
inline constexpr int IDOK = 1;

class AppServices
{
public:
    virtual ~AppServices();

    // Shows a modal box with an OK button and returns when the user has closed it. The text may
    // break its lines with line feed then carriage return; the box shows plain lines.
    virtual int MessageBox(const QString &text, const QString &caption, uint32_t flags) = 0;
    // Dispatches all window messages that are pending now, then returns.
    virtual void ProcessMessages() = 0;
    // Sleeps for about the given number of milliseconds without dispatching anything.
    virtual void Sleep(uint32_t milliseconds) = 0;
    // The plain modal message: OK button, no icon, the application title as caption.
    virtual void ShowMessage(const QString &text) = 0;
};

// The services in force: an installed replacement, else the program's default services (the
// message boxes once a window application object exists), else the window-less services.
AppServices &appServices();
// Installs a replacement (not owned); nullptr puts the program's default services back.
void setAppServices(AppServices *services);
// The replacement installed now, or nullptr.
AppServices *installedAppServices();
// The services a program uses when nothing else is installed (not owned); the application
// object of a windowed program sets its message boxes here. nullptr: the window-less services.
void setDefaultAppServices(AppServices *services);

// The services of a program without windows: boxes and plain messages are written to standard
// error as plain lines (the caption first), pending events are processed through the Qt event
// loop, and sleeps are real.
class TerminalAppServices : public AppServices
{
public:
    int MessageBox(const QString &text, const QString &caption, uint32_t flags) override;
    void ProcessMessages() override;
    void Sleep(uint32_t milliseconds) override;
    void ShowMessage(const QString &text) override;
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
