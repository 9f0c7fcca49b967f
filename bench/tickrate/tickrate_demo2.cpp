// Runs the real Demo 2 window for a few seconds and reports how fast its counter reaches the
// simulated card: writes per second, the gaps between writes (p50, p99, max) and the CPU the
// program used (user + system over wall time). One line of "key=value" pairs on stdout.
//   tickrate_demo2 [seconds]
#include "Application.h"
#include "Demo_2.h"
#include "qlib32sim.h"

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <vector>

namespace {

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

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto index = std::size_t(p * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace

int main(int argc, char *argv[])
{
    setenv("KARVEX_BENCH", "private", 1); // never the bench a person is using
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::vector<uint64_t> times(std::size_t(seconds * 4000) + 1000);

    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(QStringLiteral("Lumo Demo 2 - Karvex"));
    Application.CreateForm(Form2);

    double wallStart = 0;
    double cpuStart = 0;
    uint32_t recorded = 0;
    double wall = 0;
    double cpu = 0;
    // Measuring starts with the first pass of the message loop, after the window is shown.
    QTimer::singleShot(0, Form2, [&] {
        QSimRecordWriteTimes(times.data(), uint32_t(times.size()));
        wallStart = nowSeconds();
        cpuStart = cpuSeconds();
        QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, Form2, [&] {
            recorded = QSimRecordWriteTimes(nullptr, 0);
            wall = nowSeconds() - wallStart;
            cpu = cpuSeconds() - cpuStart;
            Form2->close();
        });
    });
    Application.Run();

    std::vector<double> gaps;
    for (uint32_t i = 1; i < recorded; ++i)
        gaps.push_back(double(times[i] - times[i - 1]) * 1e-6);
    std::sort(gaps.begin(), gaps.end());
    std::printf("writes=%u seconds=%.3f writes_per_s=%.1f gap_p50_ms=%.3f gap_p99_ms=%.3f "
                "gap_max_ms=%.3f cpu_percent=%.2f\n",
                recorded, wall, wall > 0 ? recorded / wall : 0.0, percentile(gaps, 0.50),
                percentile(gaps, 0.99), gaps.empty() ? 0.0 : gaps.back(),
                wall > 0 ? 100.0 * cpu / wall : 0.0);
    return recorded > 0 ? 0 : 1;
}
