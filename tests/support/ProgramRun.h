// Running a program's window as the program's main does, inside a test: the same entry, with a
// timer that looks at the shown window and then closes it, which ends the run.
#pragma once

#include <karvex/Application.h>

#include <QApplication>
#include <QByteArray>
#include <QTimer>
#include <functional>

// Returns what runProgram returns. `whileShown` runs once the main window has been up for a
// moment; the window is closed right after it.
template <class Form>
int runProgramWhileShown(const char *programName, const char *title, Form *&mainForm,
                         const std::function<void()> &whileShown)
{
    QTimer::singleShot(20, qApp, [&] {
        if (!mainForm)
            return;
        whileShown();
        mainForm->close();
    });
    int argc = 1;
    QByteArray name(programName);
    char *argv[] = {name.data(), nullptr};
    const int status = karvex::runProgram(argc, argv, QString::fromUtf8(title), mainForm);
    // The application object leaves the quit rule of a windowed program behind.
    QApplication::setQuitOnLastWindowClosed(true);
    return status;
}
