#include "EndingSignals.h"

#include <karvex/Forms.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>

#ifdef __linux__
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace karvex;

namespace {

// Often enough that an ending program seems to end at once, seldom enough to let a running
// operation reach the point where the form lets itself be closed.
constexpr int RetryMs = 20;

#ifdef __linux__
constexpr int Taken[] = {SIGTERM, SIGINT, SIGHUP};

// One set of handlers per process: the application object is one per process too.
int wakeEnds[2] = {-1, -1};
struct sigaction before[std::size(Taken)];

void onEndingSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(wakeEnds[1], &byte, 1);
    errno = saved;
}
#endif

// A box open over the form belongs to an operation further down the call stack. Closed as its
// OK button closes it, the operation goes on to its end; the form is closed only once no box is
// open, as a user can close it, never from under an operation that waits in a box. Returns
// whether there was one.
bool closeModalDialogs(const QWidget *form)
{
    bool found = false;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window == form || !window->isVisible() || !window->isModal())
            continue;
        found = true;
        if (auto *dialog = qobject_cast<QDialog *>(window))
            dialog->reject();
        else
            window->close();
    }
    return found;
}

} // namespace

EndingSignals::EndingSignals()
{
#ifdef __linux__
    if (wakeEnds[0] >= 0 || !qApp)
        return;
    if (::pipe2(wakeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakeEnds[0] = wakeEnds[1] = -1;
        qWarning("no pipe for SIGTERM, SIGINT and SIGHUP: they end the program at once");
        return;
    }
    m_notifier = new QSocketNotifier(wakeEnds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &EndingSignals::signalled);

    struct sigaction action
    {
    };
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(Taken); ++i)
        ::sigaction(Taken[i], &action, &before[i]);
#endif
}

EndingSignals::~EndingSignals()
{
#ifdef __linux__
    if (!m_notifier)
        return;
    for (std::size_t i = 0; i < std::size(Taken); ++i)
        ::sigaction(Taken[i], &before[i], nullptr);
    delete m_notifier;
    ::close(wakeEnds[0]);
    ::close(wakeEnds[1]);
    wakeEnds[0] = wakeEnds[1] = -1;
#endif
}

void EndingSignals::endBySignal(int signalNumber)
{
#ifdef __linux__
    if (signalNumber == 0)
        return;
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
#else
    Q_UNUSED(signalNumber);
#endif
}

void EndingSignals::signalled()
{
#ifdef __linux__
    char bytes[16];
    ssize_t n;
    while ((n = ::read(wakeEnds[0], bytes, sizeof bytes)) > 0) {
        if (m_signal == 0)
            m_signal = bytes[0];
    }
#endif
    if (m_signal == 0 || m_trying)
        return;
    m_trying = true;
    tryToClose();
}

// Tried again and again until the form has closed: a close it refuses now (an operation is
// running further down the call stack) it takes once that operation is over. Each try arms the
// next one first, as a timer of its own: a timer does not fire again while its own handler waits
// in a box, and the form's close handler may open one.
void EndingSignals::tryToClose()
{
    if (!m_form) // no main form yet, or gone: the application object ends without one
        return;
    QTimer::singleShot(RetryMs, this, &EndingSignals::tryToClose);
    // Also while the form's close handler waits in a box of its own.
    if (closeModalDialogs(m_form) || m_closing)
        return;
    m_closing = true;
    const QPointer<TForm> form = m_form;
    const bool closed = form->close();
    m_closing = false;
    if (closed)
        m_form = nullptr;
}
