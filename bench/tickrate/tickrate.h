// The tick-rate measurement shared by the programs measured: runs a program's window with its
// 1 ms counter for a while and prints one line of "key=value" pairs on stdout:
//   way            new (the row shows its repaints once a frame), old (each on the spot, the
//                  pictures handed to the X server in shared memory, as before) or
//                  hidden (the row hidden: what the ticks cost without showing anything)
//   writes_per_s   values written to the simulated card per second
//   gap_*_ms       the gaps between writes: p50, p99, max
//   cpu_percent    CPU the program used (user + system, all threads) over wall time
//   ticks, tick_allocations   ticks measured and the heap allocations made inside them (the
//                  program's tick handler: LED row update and write)
//   allocations_per_s   every allocation of the program, per second
//   row_paints_per_s    paints of the LED row onto the window, per second
//   screen_wait_*_ms    how long values waited to be painted onto the window (from the tick
//                       that changed the row to its next paint): p99 and max
//   switches_per_s      context switches of all the program's threads, per second
// Arguments: [seconds] [new|old|hidden]
#pragma once

#include "ApplicationMeasurement.h"
#include <karvex/Application.h>
#include <karvex/qlib32sim.h>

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

bool isOldWay(int argc, char **argv);

int measureTickRate(int argc, char **argv, TApplication &application,
                    const TickRateSubject &subject);

// Makes a program's window as its main() does (a form with Led1, Timer1 and Timer1Timer) and
// measures it; `start` starts the counter for a program that does not start it itself.
template <class Form>
int measureProgram(int argc, char **argv, const QString &title, Form *&mainForm,
                   std::function<void(Form *)> start = nullptr)
{
    QSimUseBench("private"); // never the bench a person is using
    // The old way is the row as it was before it kept a picture of its own, in a program as it
    // was then: pictures handed to the X server in shared memory.
    karvex::setXSharedMemory(isOldWay(argc, argv));
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(title);
    Application.CreateForm(mainForm);
    Form *form = mainForm;
    return measureTickRate(
        argc, argv, Application,
        {form, form->Led1, form->Timer1, [form](QObject *sender) { form->Timer1Timer(sender); },
         start ? std::function<void()>([form, start] { start(form); }) : std::function<void()>()});
}
