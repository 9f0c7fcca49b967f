/* The floor the windows' counters are held against: the timer source the kit's TTimer uses on
 * Linux (a timerfd on CLOCK_MONOTONIC with a 1 ms period, waited for in poll as the event loop
 * waits for it) and the same write of a counter to the simulated card each wake-up, with no
 * window, no event loop and no Qt. Measured and printed as the programs with a window are.
 *   tickrate_bare [seconds] */
#include "countingalloc.h"
#include "tickrun.h"
#include <karvex/qlib32sim.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    QSimUseBench("private"); /* never the bench a person is using */
    const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 0);
    if (handle == 0)
        return 1;
    QAPIExtSpecial(handle, QAPI_JOB_PORT_DIRECTIONS, 7, 0); /* all three ports drive */

    TickRun run;
    if (!tickRunPrepare(&run, seconds))
        return 1;
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return 1;
    struct itimerspec period = {{0, 1000000L}, {0, 1000000L}};
    timerfd_settime(fd, 0, &period, NULL);

    const double begin = tickNowSeconds() + TickWarmUpMilliseconds * 1e-3;
    const double end = begin + seconds;
    int measuring = 0;
    unsigned long long ticks = 0;
    uint32_t counter = 0;
    struct pollfd wait = {fd, POLLIN, 0};
    for (;;) {
        if (poll(&wait, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        /* One tick per wake-up, however late it is, as the timer of the kit does. */
        uint64_t expirations = 0;
        while (read(fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
        const double now = tickNowSeconds();
        if (!measuring && now >= begin) {
            tickRunBegin(&run);
            measuring = 1;
        } else if (measuring && now >= end) {
            tickRunEnd(&run);
            break;
        }
        countAllocationsOnThisThread(measuring);
        QAPIExtWriteDO32(handle, 0, counter++, 0);
        countAllocationsOnThisThread(0);
        ticks += (unsigned long long)measuring;
    }
    close(fd);
    QAPIExtCloseCard(handle);
    return tickRunPrint(&run, "bare", ticks, NULL);
}
