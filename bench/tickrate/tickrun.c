/* C, so that the bare loop measures itself with the very code the programs with a window use. */
#include "tickrun.h"

#include "countingalloc.h"
#include <karvex/qlib32sim.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

/* Monotonic seconds that serve both the warm-up deadlines of the loops and the wall time of a run. */
double tickNowSeconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static double secondsOf(struct timeval v)
{
    return (double)v.tv_sec + (double)v.tv_usec * 1e-6;
}

/* Sums the user and system time of the whole process, so every thread's CPU counts toward
   cpu_percent. */
static double cpuSeconds(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return secondsOf(u.ru_utime) + secondsOf(u.ru_stime);
}

/* Every time a thread of the program gave up the processor or had it taken away: each wake-up
 * costs far more than the work it wakes up for. */
static long contextSwitches(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

static int compareDoubles(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Picks by nearest rank: with 1000 gaps and p 0.99, 0.99 × 999 + 0.5 = 989.51 gives index 989. The
   clamp keeps p above 1 inside the array, and an empty set reads as 0. */
static double percentile(const double *sorted, size_t count, double p)
{
    if (count == 0)
        return 0;
    const size_t index = (size_t)(p * (double)(count - 1) + 0.5);
    return sorted[index < count ? index : count - 1];
}

int tickRunPrepare(TickRun *run, double seconds)
{
    const TickRun empty = {0};
    *run = empty;
    /* Allows four writes per millisecond plus 1000 spare, so 5 seconds gives 21000 slots. */
    run->capacity = (uint32_t)(seconds * 4000) + 1000;
    run->times = malloc(run->capacity * sizeof *run->times);
    return run->times != NULL;
}

void tickRunBegin(TickRun *run)
{
    /* Hands the buffer to the simulated card library, which then records the time of each write
       into it. */
    QSimRecordWriteTimes(run->times, run->capacity);
    run->wallStart = tickNowSeconds();
    run->cpuStart = cpuSeconds();
    run->allStart = allAllocations();
    run->countedStart = countedAllocations();
    run->switchesStart = contextSwitches();
}

void tickRunEnd(TickRun *run)
{
    /* Stops the recording before the other end figures are read, and takes its result as the count
       of writes recorded. */
    run->writes = QSimRecordWriteTimes(NULL, 0);
    run->wall = tickNowSeconds() - run->wallStart;
    run->cpu = cpuSeconds() - run->cpuStart;
    run->allocations = allAllocations() - run->allStart;
    run->tickAllocations = countedAllocations() - run->countedStart;
    run->switches = contextSwitches() - run->switchesStart;
}

int tickRunPrint(TickRun *run, const char *way, unsigned long long ticks, const TickRowPaints *row)
{
    /* N writes give N − 1 gaps. The extra slot in the allocation keeps the size above zero when
       there are none. */
    const size_t gapCount = run->writes > 1 ? run->writes - 1 : 0;
    double *gaps = malloc((gapCount + 1) * sizeof *gaps);
    if (!gaps)
        return 1;
    for (size_t i = 0; i < gapCount; ++i)
        gaps[i] = (double)(run->times[i + 1] - run->times[i]) * 1e-6;
    qsort(gaps, gapCount, sizeof *gaps, compareDoubles);
    const size_t waitCount = row ? row->waitCount : 0;
    if (waitCount)
        qsort(row->waits, waitCount, sizeof *row->waits, compareDoubles);
    /* Each rate is a total multiplied by 1/wall, and a wall time of zero turns every rate into 0. */
    const double perSecond = run->wall > 0 ? 1 / run->wall : 0;
    printf("way=%s writes=%u seconds=%.3f writes_per_s=%.1f gap_p50_ms=%.3f gap_p99_ms=%.3f "
           "gap_max_ms=%.3f cpu_percent=%.2f ticks=%llu tick_allocations=%llu "
           "allocations_per_s=%.1f row_paints_per_s=%.1f screen_wait_p99_ms=%.3f "
           "screen_wait_max_ms=%.3f switches_per_s=%.1f\n",
           way, run->writes, run->wall, run->writes * perSecond, percentile(gaps, gapCount, 0.50),
           percentile(gaps, gapCount, 0.99), gapCount ? gaps[gapCount - 1] : 0.0,
           100.0 * run->cpu * perSecond, ticks, run->tickAllocations,
           (double)run->allocations * perSecond, row ? (double)row->paints * perSecond : 0.0,
           waitCount ? percentile(row->waits, waitCount, 0.99) : 0.0,
           waitCount ? row->waits[waitCount - 1] : 0.0, (double)run->switches * perSecond);
    free(gaps);
    /* Releases the buffer tickRunPrepare took. Nulling it makes a repeated print free nothing
       twice. */
    free(run->times);
    run->times = NULL;
    /* A run that recorded no write exits with status 1. */
    return run->writes > 0 ? 0 : 1;
}
