// The tick-rate measurement of the programs with a window: runs a program as its main() does
// (karvex::runProgram), lets its 1 ms counter run for a while and prints the line that
// tickrun.h describes.
// Arguments: [seconds] [new|old|hidden]
#pragma once

#include <karvex/Application.h>

#include <QString>

#include <functional>

class QObject;
class TForm;
class TLed;
class TTimer;

struct TickRateSubject
{
    TForm *form;
    TLed *row;
    TTimer *timer;
    // The program's own tick handler; the measurement calls it from the timer.
    std::function<void(QObject *)> tick;
    // Starts the counter once the window shows, for a program that does not start it itself.
    std::function<void()> start;
};

// `run` runs the program; `subject` finds its window once it shows.
int measureTickRate(int argc, char **argv, const std::function<TickRateSubject()> &subject,
                    const std::function<void()> &run);

// Runs a program's window as its main() does (a form with Led1, Timer1 and Timer1Timer) and
// measures it; `start` starts the counter for a program that does not start it itself.
template <class Form>
int measureProgram(int argc, char **argv, const QString &title, Form *&mainForm,
                   std::function<void(Form *)> start = nullptr)
{
    return measureTickRate(
        argc, argv,
        [&mainForm, start] {
            Form *form = mainForm;
            return TickRateSubject{form, form->Led1, form->Timer1,
                                   [form](QObject *sender) { form->Timer1Timer(sender); },
                                   start ? std::function<void()>([form, start] { start(form); })
                                         : std::function<void()>()};
        },
        [&] { karvex::runProgram(argc, argv, title, mainForm); });
}
