/* A stand-in for the card vendor's library: exports the six card-library calls and nothing else,
 * and answers them as one healthy card (card 1) would. It lets the build against a vendor's
 * library be checked on a machine that has none. */
#include <karvex/qlib32.h>

#include <string.h>

#define STANDIN_HANDLE 0x7001u

static uint32_t openHandle;
static uint32_t directionMask;
static uint32_t latch;

static uint32_t lineLevels(void)
{
    const uint32_t outputs = QAPI_OUTPUT_LINES(directionMask);
    /* Inputs are pulled up. */
    return ((latch & outputs) | (QAPI_ALL_LINES & ~outputs));
}

uint32_t QAPI_CALL QAPIExtOpenCard(uint32_t cardType, uint32_t deviceIndex)
{
    if (cardType != QAPI_CARD_TYPE_TTL24 || deviceIndex != 0 || openHandle != 0)
        return 0;
    openHandle = STANDIN_HANDLE;
    return openHandle;
}

uint32_t QAPI_CALL QAPIExtCloseCard(uint32_t handle)
{
    if (handle == 0 || handle != openHandle)
        return 0;
    openHandle = 0;
    directionMask = 0;
    return 1;
}

uint32_t QAPI_CALL QAPIExtGetCardInfoEx(uint32_t cardType, uintptr_t blockAddress)
{
    uint32_t size = 0;
    const uint32_t count = 1;
    const uint32_t present = 1;
    if (blockAddress == 0 || cardType != QAPI_CARD_TYPE_TTL24)
        return 0;
    memcpy(&size, (const void *)blockAddress, sizeof size);
    if (size < QAPI_CARD_INFO_SIZE)
        return 0;
    memcpy((unsigned char *)blockAddress + 4, &count, sizeof count);
    memcpy((unsigned char *)blockAddress + 8, &present, sizeof present);
    return 1;
}

uint32_t QAPI_CALL QAPIExtSpecial(uint32_t handle, uint32_t job, uint32_t value, uint32_t extra)
{
    (void)extra;
    if (handle == 0 || handle != openHandle || job != QAPI_JOB_PORT_DIRECTIONS)
        return 0;
    directionMask = value & QAPI_ALL_PORTS;
    return 1;
}

uint32_t QAPI_CALL QAPIExtReadDI32(uint32_t handle, uint32_t a, uint32_t b)
{
    (void)a;
    (void)b;
    return handle != 0 && handle == openHandle ? lineLevels() : 0;
}

uint32_t QAPI_CALL QAPIExtWriteDO32(uint32_t handle, uint32_t a, uint32_t value, uint32_t b)
{
    (void)a;
    (void)b;
    if (handle == 0 || handle != openHandle)
        return 0;
    latch = value;
    return 1;
}
