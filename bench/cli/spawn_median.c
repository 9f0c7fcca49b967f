/* Starts each command line given, one after the other and round after round, and prints the
 * median and the fastest wall time of each as a whole process (start to exit), standard output
 * thrown away. Interleaving the commands keeps a change in the machine's load from favouring one.
 *   spawn_median RUNS "command arg ..." ... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { kMaxCommands = 8, kMaxWords = 16, kMaxRuns = 1000 };

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int byValue(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? atoi(argv[1]) : 0;
    const int commands = argc - 2;
    if (runs < 1 || runs > kMaxRuns || commands < 1 || commands > kMaxCommands) {
        fprintf(stderr, "usage: spawn_median RUNS \"command arg ...\" ... (up to %d)\n",
                kMaxCommands);
        return 2;
    }
    char *words[kMaxCommands][kMaxWords + 1];
    for (int c = 0; c < commands; ++c) {
        int n = 0;
        for (char *w = strtok(argv[2 + c], " "); w && n < kMaxWords; w = strtok(NULL, " "))
            words[c][n++] = w;
        words[c][n] = NULL;
    }
    static double times[kMaxCommands][kMaxRuns];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int r = 0; r < runs; ++r) {
        for (int c = 0; c < commands; ++c) {
            pid_t pid;
            const double start = nowMs();
            if (posix_spawnp(&pid, words[c][0], &actions, NULL, words[c], environ) != 0) {
                fprintf(stderr, "spawn_median: cannot start %s\n", words[c][0]);
                return 1;
            }
            int status = 0;
            waitpid(pid, &status, 0);
            times[c][r] = nowMs() - start;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "spawn_median: %s failed (status %d)\n", words[c][0], status);
                return 1;
            }
        }
    }
    for (int c = 0; c < commands; ++c) {
        qsort(times[c], (size_t)runs, sizeof(double), byValue);
        const double median =
            runs % 2 ? times[c][runs / 2] : (times[c][runs / 2 - 1] + times[c][runs / 2]) / 2;
        printf("median_ms=%.2f min_ms=%.2f", median, times[c][0]);
        for (char **w = words[c]; *w; ++w)
            printf(" %s", *w);
        printf("\n");
    }
    return 0;
}
