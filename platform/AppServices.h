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

// The services in force: the Qt implementation unless a replacement is installed.
AppServices &appServices();
// Installs a replacement (not owned); nullptr puts the Qt implementation back.
void setAppServices(AppServices *services);

// Turns a text broken with line feed + carriage return (or any other mix of the two) into lines
// separated by single line feeds, as a Qt widget shows them.
QString plainLines(const QString &text);

// Installs a replacement for the lifetime of a scope.
class ScopedAppServices
{
public:
    explicit ScopedAppServices(AppServices &services) { setAppServices(&services); }
    ~ScopedAppServices() { setAppServices(nullptr); }
    ScopedAppServices(const ScopedAppServices &) = delete;
    ScopedAppServices &operator=(const ScopedAppServices &) = delete;
};
