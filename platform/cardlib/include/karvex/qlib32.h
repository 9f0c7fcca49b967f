/* The six calls of the card library that drives the 24-line USB I/O cards.
 * Declared from the argument table alone: every argument and result is a 32-bit value, except
 * the block address of QAPIExtGetCardInfoEx, which is pointer-sized so that 64-bit builds work. */
#ifndef QLIB32_H
#define QLIB32_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QAPI_CALL __stdcall
#else
#define QAPI_CALL
#endif

#if defined(_WIN32)
#define QAPI_IMPORT __declspec(dllimport)
#elif defined(__GNUC__)
#define QAPI_IMPORT __attribute__((visibility("default")))
#else
#define QAPI_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Card type of the 24-line cards, the first argument of the open and info calls. */
#define QAPI_CARD_TYPE_TTL24 92u
/* Job code of QAPIExtSpecial that sets the three port directions from mask bits 0 to 2. */
#define QAPI_JOB_PORT_DIRECTIONS 154u
/* Size of the card information block; its first 32-bit word must hold it. */
#define QAPI_CARD_INFO_SIZE 264u

QAPI_IMPORT uint32_t QAPI_CALL QAPIExtOpenCard(uint32_t cardType, uint32_t deviceIndex);
QAPI_IMPORT uint32_t QAPI_CALL QAPIExtCloseCard(uint32_t handle);
QAPI_IMPORT uint32_t QAPI_CALL QAPIExtGetCardInfoEx(uint32_t cardType, uintptr_t blockAddress);
QAPI_IMPORT uint32_t QAPI_CALL QAPIExtSpecial(uint32_t handle, uint32_t job, uint32_t value,
                                              uint32_t extra);
QAPI_IMPORT uint32_t QAPI_CALL QAPIExtReadDI32(uint32_t handle, uint32_t a, uint32_t b);
QAPI_IMPORT uint32_t QAPI_CALL QAPIExtWriteDO32(uint32_t handle, uint32_t a, uint32_t value,
                                                uint32_t b);

#ifdef __cplusplus
}
#endif

#endif
