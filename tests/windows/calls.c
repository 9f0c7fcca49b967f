/* A caller of the six card calls, compiled for 32-bit Windows by mingw_imports.sh to see the names
 * under which it imports them. */
#include <karvex/qlib32.h>

uint32_t callEveryFunction(uint32_t *infoBlock)
{
    uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 0);
    uint32_t result = QAPIExtGetCardInfoEx(QAPI_CARD_TYPE_TTL24, (uintptr_t)infoBlock);
    result ^= QAPIExtSpecial(handle, QAPI_JOB_PORT_DIRECTIONS, 7, 0);
    result ^= QAPIExtReadDI32(handle, 0, 0);
    result ^= QAPIExtWriteDO32(handle, 0, result, 0);
    return result ^ QAPIExtCloseCard(handle);
}
