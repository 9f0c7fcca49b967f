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

/* A card has 24 lines in three ports of eight, port n holding lines 8n to 8n + 7; a computer
 * takes up to eight cards, at device indexes 0 to 7. */
#define QAPI_LINES_PER_CARD 24u
#define QAPI_PORTS_PER_CARD 3u
#define QAPI_LINES_PER_PORT 8u
#define QAPI_MAX_CARDS 8u
/* The 24 lines as bits of the word that the read and write calls give and take. */
#define QAPI_ALL_LINES 0x00FFFFFFu
/* The direction mask of job 154 with every port an output. */
#define QAPI_ALL_PORTS 0x7u
/* The lines of port n; the lines that direction mask m makes outputs (m is used three times). */
#define QAPI_PORT_LINES(n) (0xFFu << (QAPI_LINES_PER_PORT * (n)))
#define QAPI_OUTPUT_LINES(m)                                                                       \
    ((((m)&1u) ? QAPI_PORT_LINES(0u) : 0u) | (((m)&2u) ? QAPI_PORT_LINES(1u) : 0u) |               \
     (((m)&4u) ? QAPI_PORT_LINES(2u) : 0u))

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

// The same numbers for C++, with the types the kit counts in.
namespace karvex {

inline constexpr int kLinesPerCard = int(QAPI_LINES_PER_CARD);
inline constexpr int kPortsPerCard = int(QAPI_PORTS_PER_CARD);
inline constexpr int kLinesPerPort = int(QAPI_LINES_PER_PORT);
inline constexpr int kMaxCards = int(QAPI_MAX_CARDS);
inline constexpr uint32_t kAllLines = QAPI_ALL_LINES;
inline constexpr uint32_t kAllPorts = QAPI_ALL_PORTS;

constexpr uint32_t portLines(int port)
{
    return QAPI_PORT_LINES(uint32_t(port));
}

// The lines that a direction mask (bit n: port n is an output) makes outputs.
constexpr uint32_t outputLines(uint32_t directionMask)
{
    return QAPI_OUTPUT_LINES(directionMask);
}

// The eight lines of a port as a byte, line 8n in bit 0.
constexpr uint32_t portByte(uint32_t lines, int port)
{
    return (lines & portLines(port)) >> (kLinesPerPort * port);
}

static_assert(kLinesPerCard == kPortsPerCard * kLinesPerPort);
static_assert(kAllLines == (uint32_t(1) << kLinesPerCard) - 1);
static_assert(kAllPorts == (1u << kPortsPerCard) - 1 && outputLines(kAllPorts) == kAllLines);

} // namespace karvex
#endif

#endif
