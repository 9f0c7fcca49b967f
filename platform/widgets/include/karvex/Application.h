// TApplication: the program's application object. It initialises the window system, keeps the
// program's title, creates the main form and runs the message loop until the main form has
// closed; then it destroys the form. SIGTERM, SIGINT and SIGHUP close the main form as its
// close button does, so that its components close their cards before the program ends.
#pragma once

#include <karvex/Forms.h>
#include <karvex/WidgetDump.h>

#include <QString>
#include <functional>
#include <memory>

class QApplication;

namespace karvex {
class EndingSignals;
}

class TApplication
{
public:
    // Uses the running QApplication when there is one, or creates it. Installs the message boxes
    // as the program's application services, and takes the ending signals, until it is
    // destroyed.
    TApplication(int &argc, char **argv);
    ~TApplication();
    TApplication(const TApplication &) = delete;
    TApplication &operator=(const TApplication &) = delete;

    // Style, fonts and the quit rule; call once before the first form is created.
    void Initialize();

    // The program's title: the caption of plain messages. Window titles stay exactly as the
    // forms set them.
    QString Title() const;
    void setTitle(const QString &title);

    // Creates a form, stores it in the reference, then runs its create event (so the handler
    // may use the reference). The first form created becomes the main form. The form is not
    // shown.
    template <class T> void CreateForm(T *&reference)
    {
        reference = new T();
        adopt(reference, [&reference] { reference = nullptr; });
    }

    TForm *MainForm() const { return m_mainForm; }

    // Shows the main form and processes messages until it has closed; then destroys it (its
    // destroy event first) and clears the reference it was created into. Returns at once when
    // there is no main form. A form that an ending signal closed while it was being made is not
    // shown: it is destroyed at once.
    void Run();

    // The ending signal (SIGTERM, SIGINT or SIGHUP) that closed the program, or 0.
    int EndingSignal() const;

private:
    void adopt(TForm *form, std::function<void()> clearReference);

    std::unique_ptr<QApplication> m_ownApp;
    std::unique_ptr<karvex::EndingSignals> m_endingSignals;
    TForm *m_mainForm = nullptr;
    std::function<void()> m_clearMainReference;
};

namespace karvex {

// When an argument is --version: prints the program's name and the kit's version ("karvextest
// 1.0.0") on standard output and returns true.
bool printVersionIfAsked(int argc, char **argv);

// Once the program has closed what it had open: ends the process by the signal given (its
// default action), so that the shell or program that sent it sees it ended by it. Does nothing
// for 0.
void endBySignal(int signalNumber);

// The start of every program of the kit: the application object, the program's title, the main
// form, and the message loop until that form has closed.
template <class Form> int runProgram(int &argc, char **argv, const QString &title, Form *&mainForm)
{
    if (printVersionIfAsked(argc, argv))
        return 0; // before any window or connection to the display
    int endingSignal = 0;
    {
        TApplication Application(argc, argv);
        Application.Initialize();
        Application.setTitle(title);
        Application.CreateForm(mainForm);
        installWidgetDumpFromEnvironment(); // a test aid, off unless asked for
        Application.Run();
        endingSignal = Application.EndingSignal();
    }
    endBySignal(endingSignal);
    return 0;
}

} // namespace karvex
