/* The floor for `karvex play`: a bare C loop that sets card 2's outside levels to 0, 1, 2, ... at
 * a given rate on absolute deadlines of a timerfd, as play does, and prints its lateness as play
 * prints it (JSON: changes, late_max_ms, late_p99_ms). No Qt, no event loop, no file to read.
 *   bare_play SECONDS [RATE]   (on the bench that KARVEX_BENCH names) */
#include <karvex/qlib32sim.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static int64_t monotonic_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static int by_value(const void *a, const void *b)
{
    const int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bare_play SECONDS [RATE]\n");
        return 2;
    }
    const double seconds = atof(argv[1]);
    const double rate = argc > 2 ? atof(argv[2]) : 1000.0;
    const long changes = (long)(seconds * rate);
    if (changes <= 0 || rate <= 0)
        return 2;
    int64_t *late = malloc(sizeof *late * (size_t)changes);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (!late || fd < 0)
        return 1;
    const int64_t start = monotonic_ns();
    for (long i = 0; i < changes; ++i) {
        const int64_t deadline = start + (int64_t)((double)i * 1e9 / rate);
        if (deadline > monotonic_ns()) {
            struct itimerspec when = {{0, 0}, {deadline / 1000000000, deadline % 1000000000}};
            uint64_t expirations;
            timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, NULL);
            if (read(fd, &expirations, sizeof expirations) < 0)
                return 1;
        }
        QSimSetInputLevels(1, (uint32_t)i & 0xFFFFFFu);
        late[i] = monotonic_ns() - deadline;
    }
    qsort(late, (size_t)changes, sizeof *late, by_value);
    const long p99 = (changes * 99 + 99) / 100 - 1;
    printf("{\"changes\":%ld,\"late_max_ms\":%.3f,\"late_p99_ms\":%.3f}\n", changes,
           (double)late[changes - 1] / 1e6, (double)late[p99] / 1e6);
    free(late);
    close(fd);
    return 0;
}
