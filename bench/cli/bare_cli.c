/* The library calls that `karvex get 1` and `karvex set 1 0x55 --seconds 0` make, in the same
 * order, with nothing around them: the floor that the tool's start-up is measured against.
 *   bare_cli get | bare_cli set */
#include <karvex/qlib32.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { kInput = 0, kOutput = QAPI_ALL_PORTS };

static void directions(uint32_t handle, uint32_t from, uint32_t to)
{
    /* One port after the other, as the component switches all three. */
    uint32_t mask = from;
    for (uint32_t port = 0; port < QAPI_PORTS_PER_CARD; ++port) {
        mask = (to & (1u << port)) ? (mask | (1u << port)) : (mask & ~(1u << port));
        QAPIExtSpecial(handle, QAPI_JOB_PORT_DIRECTIONS, mask, 0);
    }
}

int main(int argc, char **argv)
{
    const int set = argc > 1 && strcmp(argv[1], "set") == 0;
    const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 0);
    if (handle == 0)
        return 1;
    /* The opening check. */
    uint32_t info[QAPI_CARD_INFO_SIZE / 4] = {QAPI_CARD_INFO_SIZE};
    QAPIExtGetCardInfoEx(QAPI_CARD_TYPE_TTL24, (uintptr_t)info);
    directions(handle, kInput, kOutput);
    QAPIExtWriteDO32(handle, 0, QAPI_ALL_LINES, 0);
    directions(handle, kOutput, kInput);
    if (QAPIExtReadDI32(handle, 0, 0) != QAPI_ALL_LINES)
        return 1;
    if (set) {
        directions(handle, kInput, kOutput);
        QAPIExtWriteDO32(handle, 0, 0x55, 0);
        directions(handle, kOutput, kInput);
    } else {
        printf("0x%06x\n", QAPIExtReadDI32(handle, 0, 0) & QAPI_ALL_LINES);
    }
    QAPIExtCloseCard(handle);
    return 0;
}
