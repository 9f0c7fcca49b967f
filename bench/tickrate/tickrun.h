/* One measured run of a 1 ms counter, shared by the programs with a window and the bare C loop
 * so that their figures are taken and printed alike. A run starts once the program has warmed up,
 * records the time of each write that reaches the simulated card, and prints one line of
 * "key=value" pairs on stdout:
 *   way            new (the row shows its repaints once a frame), old (each on the spot, the
 *                  pictures handed to the X server in shared memory, as before), hidden (the row
 *                  hidden: what the ticks cost without showing anything) or bare (no window: the
 *                  timer and the write alone)
 *   writes_per_s   values written to the simulated card per second
 *   gap_*_ms       the gaps between writes: p50, p99, max
 *   cpu_percent    CPU the program used (user + system, all threads) over wall time
 *   ticks, tick_allocations   ticks measured and the heap allocations made inside them (the
 *                  program's tick handler: LED row update and write)
 *   allocations_per_s   every allocation of the program, per second
 *   row_paints_per_s    paints of the LED row onto the window, per second (0 without a row)
 *   screen_wait_*_ms    how long values waited to be painted onto the window (from the tick
 *                       that changed the row to its next paint): p99 and max
 *   switches_per_s      context switches of all the program's threads, per second */
#ifndef TICKRUN_H
#define TICKRUN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first ticks start the frame timer and fill caches; a run measures what follows. */
enum { TickWarmUpMilliseconds = 500 };

typedef struct TickRun
{
    uint64_t *times; /* the writes' times, filled by the simulated card library */
    uint32_t capacity;
    double wallStart, cpuStart;
    long switchesStart;
    unsigned long long allStart, countedStart;
    /* Over the run, once it has ended. */
    uint32_t writes;
    double wall, cpu;
    long switches;
    unsigned long long allocations, tickAllocations;
} TickRun;

/* What the paints of an LED row onto its window showed during the run. */
typedef struct TickRowPaints
{
    unsigned long paints;
    double *waits; /* milliseconds; reordered by tickRunPrint */
    size_t waitCount;
} TickRowPaints;

double tickNowSeconds(void);
/* Room for the writes of a run of this length; 0 when there is none. Before the run, so that
 * taking it is not measured. */
int tickRunPrepare(TickRun *run, double seconds);
void tickRunBegin(TickRun *run);
void tickRunEnd(TickRun *run);
/* `row` is NULL for a program without one. Gives the program's exit status: 0 when the run saw
 * a write. Releases what tickRunPrepare took. */
int tickRunPrint(TickRun *run, const char *way, unsigned long long ticks, const TickRowPaints *row);

#ifdef __cplusplus
}
#endif

#endif
