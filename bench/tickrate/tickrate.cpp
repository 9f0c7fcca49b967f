#include "tickrate.h"

#include "LEDMeasurement.h"
#include "countingalloc.h"
#include <karvex/Application.h>
#include <karvex/LED.h>
#include <karvex/Timer.h>
#include <karvex/qlib32sim.h>

#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <vector>

namespace {

// The first ticks start the frame timer and fill caches; a run measures what follows.
constexpr int WarmUpMilliseconds = 500;

double nowSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval &v) { return double(v.tv_sec) + double(v.tv_usec) * 1e-6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Every time a thread of the program gave up the processor or had it taken away: each wake-up
// costs far more than the work it wakes up for.
long contextSwitches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto index = std::size_t(p * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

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
                waits.push_back((nowSeconds() - waitingSince) * 1e3);
            waitingSince = 0;
        }
        return false;
    }
};

} // namespace

bool isOldWay(int argc, char **argv)
{
    return argc > 2 && std::strcmp(argv[2], "old") == 0;
}

int measureTickRate(int argc, char **argv, TApplication &application,
                    const TickRateSubject &subject)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const char *way = argc > 2 ? argv[2] : "new";
    if (isOldWay(argc, argv))
        karvex::setScreenUpdates(*subject.row, karvex::ScreenUpdates::EveryPaint);
    else if (std::strcmp(way, "hidden") == 0)
        subject.row->hide();
    else
        way = "new";

    std::vector<uint64_t> times(std::size_t(seconds * 4000) + 1000);
    bool measuring = false;
    unsigned long long ticks = 0;
    RowOnScreen rowOnScreen;
    subject.row->installEventFilter(&rowOnScreen);
    subject.timer->setOnTimer([&](QObject *sender) {
        if (measuring && rowOnScreen.waitingSince == 0)
            rowOnScreen.waitingSince = nowSeconds(); // the tick changes the row
        countAllocationsOnThisThread(measuring);
        subject.tick(sender);
        countAllocationsOnThisThread(0);
        ticks += measuring;
    });

    double wallStart = 0, cpuStart = 0, wall = 0, cpu = 0;
    unsigned long long allStart = 0, all = 0, countedStart = 0, counted = 0;
    unsigned long paintsStart = 0, paints = 0;
    long switchesStart = 0, switches = 0;
    uint32_t recorded = 0;
    QTimer::singleShot(0, subject.form, [&] {
        if (subject.start)
            subject.start();
        QTimer::singleShot(WarmUpMilliseconds, Qt::PreciseTimer, subject.form, [&] {
            QSimRecordWriteTimes(times.data(), uint32_t(times.size()));
            measuring = true;
            wallStart = nowSeconds();
            cpuStart = cpuSeconds();
            allStart = allAllocations();
            countedStart = countedAllocations();
            paintsStart = rowOnScreen.paints;
            rowOnScreen.waits.clear();
            switchesStart = contextSwitches();
            QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, subject.form, [&] {
                recorded = QSimRecordWriteTimes(nullptr, 0);
                measuring = false;
                rowOnScreen.waitingSince = 0;
                wall = nowSeconds() - wallStart;
                cpu = cpuSeconds() - cpuStart;
                all = allAllocations() - allStart;
                counted = countedAllocations() - countedStart;
                paints = rowOnScreen.paints - paintsStart;
                switches = contextSwitches() - switchesStart;
                subject.form->close();
            });
        });
    });
    application.Run();

    std::vector<double> gaps;
    for (uint32_t i = 1; i < recorded; ++i)
        gaps.push_back(double(times[i] - times[i - 1]) * 1e-6);
    std::sort(gaps.begin(), gaps.end());
    std::vector<double> &waits = rowOnScreen.waits;
    std::sort(waits.begin(), waits.end());
    const double perSecond = wall > 0 ? 1 / wall : 0;
    std::printf("way=%s writes=%u seconds=%.3f writes_per_s=%.1f gap_p50_ms=%.3f gap_p99_ms=%.3f "
                "gap_max_ms=%.3f cpu_percent=%.2f ticks=%llu tick_allocations=%llu "
                "allocations_per_s=%.1f row_paints_per_s=%.1f screen_wait_p99_ms=%.3f "
                "screen_wait_max_ms=%.3f "
                "switches_per_s=%.1f\n",
                way, recorded, wall, recorded * perSecond, percentile(gaps, 0.50),
                percentile(gaps, 0.99), gaps.empty() ? 0.0 : gaps.back(), 100.0 * cpu * perSecond,
                ticks, counted, double(all) * perSecond, double(paints) * perSecond,
                percentile(waits, 0.99), waits.empty() ? 0.0 : waits.back(),
                double(switches) * perSecond);
    return recorded > 0 ? 0 : 1;
}
