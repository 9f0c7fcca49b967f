#include "tickrate.h"

#include "ApplicationMeasurement.h"
#include "LEDMeasurement.h"
#include "countingalloc.h"
#include "tickrun.h"
#include <karvex/LED.h>
#include <karvex/Timer.h>
#include <karvex/qlib32sim.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Watches the row's paints onto the window: how many, and how long the oldest value not yet on
// the window had waited when it got there.
class RowOnScreen : public QObject
{
public:
    RowOnScreen() { waits.reserve(100000); }

    unsigned long paints = 0;
    double waitingSince = 0;   // when the row first changed after its last paint; 0: no change
    std::vector<double> waits; // milliseconds

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            if (waitingSince > 0)
                waits.push_back((tickNowSeconds() - waitingSince) * 1e3);
            waitingSince = 0;
        }
        return false;
    }
};

// runProgram makes the application object, the window and the message loop in one go. The
// measurement takes the window over at the loop's first pass, when it has been made and shown:
// queued while the application object is made, the first moment it can be.
std::function<void()> atFirstPass;

void queueFirstPass()
{
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [] { std::exchange(atFirstPass, nullptr)(); });
}

} // namespace

int measureTickRate(int argc, char **argv, const std::function<TickRateSubject()> &subject,
                    const std::function<void()> &run)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const char *way = argc > 2 ? argv[2] : "new";
    const bool oldWay = std::strcmp(way, "old") == 0;
    const bool hidden = std::strcmp(way, "hidden") == 0;
    if (!oldWay && !hidden)
        way = "new";
    QSimUseBench("private"); // never the bench a person is using
    // The old way is the row as it was before it kept a picture of its own, in a program as it
    // was then: pictures handed to the X server in shared memory.
    karvex::setXSharedMemory(oldWay);

    TickRun measured;
    if (!tickRunPrepare(&measured, seconds))
        return 1;
    bool measuring = false;
    unsigned long long ticks = 0;
    RowOnScreen rowOnScreen;
    unsigned long paintsStart = 0, paints = 0;
    atFirstPass = [&] {
        const TickRateSubject window = subject();
        if (oldWay)
            karvex::setScreenUpdates(*window.row, karvex::ScreenUpdates::EveryPaint);
        else if (hidden)
            window.row->hide();
        window.row->installEventFilter(&rowOnScreen);
        window.timer->setOnTimer([&, tick = window.tick](QObject *sender) {
            if (measuring && rowOnScreen.waitingSince == 0)
                rowOnScreen.waitingSince = tickNowSeconds(); // the tick changes the row
            countAllocationsOnThisThread(measuring);
            tick(sender);
            countAllocationsOnThisThread(0);
            ticks += measuring;
        });
        if (window.start)
            window.start();
        TForm *form = window.form;
        QTimer::singleShot(TickWarmUpMilliseconds, Qt::PreciseTimer, form, [&, form] {
            tickRunBegin(&measured);
            measuring = true;
            paintsStart = rowOnScreen.paints;
            rowOnScreen.waits.clear();
            QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, form, [&, form] {
                tickRunEnd(&measured);
                measuring = false;
                rowOnScreen.waitingSince = 0;
                paints = rowOnScreen.paints - paintsStart;
                form->close();
            });
        });
    };
    qAddPreRoutine(queueFirstPass);
    run();

    const TickRowPaints row{paints, rowOnScreen.waits.data(), rowOnScreen.waits.size()};
    return tickRunPrint(&measured, way, ticks, &row);
}
