/* Prints one card place of the simulated bench named by KARVEX_BENCH as one JSON line, through
 * the simulator's watching calls only (it opens no card):
 *   walk_bench CARD   (1..8) */
#include <karvex/qlib32sim.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const int card = argc == 2 ? atoi(argv[1]) : 0;
    if (card < 1 || card > 8) {
        fprintf(stderr, "usage: walk_bench CARD (1..8)\n");
        return 2;
    }
    const uint32_t index = (uint32_t)(card - 1);
    QSimHolderInfo holder = {0, {0}};
    const int holderState = QSimHolder(index, &holder);
    holder.name[sizeof holder.name - 1] = '\0';
    printf("{\"bench\": \"%s\", \"card\": %d, \"attached\": %u, \"holder\": %d, \"holderPid\": %u, "
           "\"holderName\": \"%s\", \"inputs\": %u, \"stuck\": %u, \"latch\": %u, \"mask\": %u, "
           "\"lines\": %u, \"writes\": %llu, \"lost\": %d}\n",
           QSimBenchName(), card, QSimAttached(index), holderState, holder.pid, holder.name,
           QSimInputLevels(index), QSimStuckLow(index), QSimOutputLatch(index),
           QSimDirectionMask(index), QSimLineLevels(index),
           (unsigned long long)QSimCardWriteCount(index), QSimBenchLost());
    return 0;
}
