// Ending a window program from outside (kill, Ctrl+C in its terminal, the terminal closing) the
// way its window's close button ends it: the main form is asked to close, so that its close and
// destroy handlers run and the components it owns close their cards. A signal handler may do
// next to nothing, so it only wakes the event loop through a pipe, and the closing runs there.
// Not installed: the application object uses it.
#pragma once

#include <QObject>
#include <QPointer>

class QSocketNotifier;
class TForm;

namespace karvex {

class EndingSignals : public QObject
{
public:
    // Takes SIGTERM, SIGINT and SIGHUP from now on (where there are such signals); needs the
    // application object.
    EndingSignals();
    // Gives the signals back to the handlers they had before.
    ~EndingSignals() override;
    EndingSignals(const EndingSignals &) = delete;
    EndingSignals &operator=(const EndingSignals &) = delete;

    // The form that a signal closes.
    void setMainForm(TForm *form) { m_form = form; }
    // The first signal that came, or 0.
    int signalNumber() const { return m_signal; }

    // Ends the process by the signal that came, with its default action, as if it had never
    // been caught: a shell then sees the program ended by it. Does nothing when none came.
    static void endBySignal(int signalNumber);

private:
    void signalled();
    void tryToClose();

    QSocketNotifier *m_notifier = nullptr;
    QPointer<TForm> m_form;
    int m_signal = 0;
    bool m_trying = false;  // the tries have started
    bool m_closing = false; // inside the form's close
};

} // namespace karvex
