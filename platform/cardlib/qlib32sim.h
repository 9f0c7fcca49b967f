/* Control interface of the simulated card library: attach and detach cards, set what the
 * outside world drives onto their lines, break lines, and read back what the program did
 * through a bounded log of its library calls. */
#ifndef QLIB32SIM_H
#define QLIB32SIM_H

#include <stdint.h>

#include "qlib32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QSimCall
{
    uint32_t function; /* one of the QSIM_* values below */
    uint32_t args[4];  /* the call's arguments in parameter order, unused ones 0 */
    uint32_t result;
} QSimCall;

/* For QSIM_GET_CARD_INFO, args[1] holds the low 32 bits of the block address and args[2] the
 * size word that the block held when the call was made. */
enum {
    QSIM_OPEN_CARD = 1,
    QSIM_CLOSE_CARD,
    QSIM_GET_CARD_INFO,
    QSIM_SPECIAL,
    QSIM_READ_DI32,
    QSIM_WRITE_DO32
};

/* The log keeps this many calls after a reset or clear; later calls are counted, not kept. */
#define QSIM_LOG_CAPACITY 65536u

QAPI_IMPORT void QSimReset(void);                  /* no card attached, no handle, empty log */
QAPI_IMPORT void QSimAttach(uint32_t deviceIndex); /* a healthy card appears at index 0..7 */
QAPI_IMPORT void QSimDetach(uint32_t deviceIndex);
QAPI_IMPORT void QSimSetInputLevels(uint32_t deviceIndex, uint32_t levels);
QAPI_IMPORT void QSimSetStuckLow(uint32_t deviceIndex, uint32_t lines);
QAPI_IMPORT uint32_t QSimOutputLatch(uint32_t deviceIndex);   /* last word written, all 32 bits */
QAPI_IMPORT uint32_t QSimDirectionMask(uint32_t deviceIndex); /* last mask sent with job 154 */
QAPI_IMPORT uint32_t QSimOpenHandleCount(void);
QAPI_IMPORT uint32_t QSimCallCount(void);                  /* calls since the last reset or clear */
QAPI_IMPORT int QSimCallAt(uint32_t index, QSimCall *out); /* 0 when index is not kept */
QAPI_IMPORT void QSimClearCalls(void);

/* Writes that reached an attached card through QAPIExtWriteDO32 since the last reset; not
 * cleared by QSimClearCalls, so a long run can be measured past the log's capacity. */
QAPI_IMPORT uint64_t QSimWriteCount(void);

/* While a buffer is set, every write that reaches an attached card also stores its
 * CLOCK_MONOTONIC time in nanoseconds there, until capacity entries are taken. Returns how many
 * times the buffer set before this call received; (NULL, 0) stops recording. For measuring the
 * pace of a program's writes; costs nothing while no buffer is set. */
QAPI_IMPORT uint32_t QSimRecordWriteTimes(uint64_t *buffer, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
