// Simulated card library: up to eight 24-line cards with pulled-up inputs, output latches and
// port directions, plus a fixed-size log of every call for tests and benchmarks.
#include "qlib32sim.h"

#include <array>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t kSlots = 8;
constexpr uint32_t kLineMask = 0x00FFFFFFu;
constexpr uint32_t kPulledUp = 0x00FFFFFFu;
constexpr uint32_t kFirstHandle = 0x5100;

struct SimCard
{
    bool attached = false;
    uint32_t handle = 0; // 0: not open
    uint32_t inputLevels = kPulledUp;
    uint32_t stuckLow = 0;
    uint32_t latch = 0;
    uint32_t mask = 0;
};

struct SimState
{
    std::array<SimCard, kSlots> cards{};
    uint32_t nextHandle = kFirstHandle;
    uint32_t callCount = 0;
    uint64_t writeCount = 0;
    uint64_t *writeTimes = nullptr;
    uint32_t writeTimesCapacity = 0;
    uint32_t writeTimesTaken = 0;
    std::array<QSimCall, QSIM_LOG_CAPACITY> log{};

    SimState() { cards[0].attached = true; } // card 1 is on the bench when a program starts
};

SimState &state()
{
    static SimState s;
    return s;
}

uint32_t record(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                uint32_t result)
{
    SimState &s = state();
    if (s.callCount < QSIM_LOG_CAPACITY)
        s.log[s.callCount] = QSimCall{function, {a0, a1, a2, a3}, result};
    if (s.callCount != UINT32_MAX)
        ++s.callCount;
    return result;
}

SimCard *cardOfHandle(uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    for (SimCard &c : state().cards)
        if (c.handle == handle)
            return &c;
    return nullptr;
}

SimCard *cardAt(uint32_t deviceIndex)
{
    return deviceIndex < kSlots ? &state().cards[deviceIndex] : nullptr;
}

uint32_t portMaskToLines(uint32_t mask)
{
    uint32_t lines = 0;
    for (uint32_t port = 0; port < 3; ++port)
        if (mask & (1u << port))
            lines |= 0xFFu << (8 * port);
    return lines;
}

uint32_t lineLevels(const SimCard &c)
{
    const uint32_t outputs = portMaskToLines(c.mask);
    const uint32_t lines = ((c.latch & outputs) | (c.inputLevels & ~outputs)) & kLineMask;
    return (lines & ~c.stuckLow) | (c.inputLevels & ~kLineMask);
}

} // namespace

extern "C" {

uint32_t QAPI_CALL QAPIExtOpenCard(uint32_t cardType, uint32_t deviceIndex)
{
    uint32_t handle = 0;
    SimCard *c = cardAt(deviceIndex);
    if (cardType == QAPI_CARD_TYPE_TTL24 && c && c->attached && c->handle == 0) {
        SimState &s = state();
        handle = s.nextHandle++;
        if (s.nextHandle == 0)
            s.nextHandle = kFirstHandle;
        c->handle = handle;
    }
    return record(QSIM_OPEN_CARD, cardType, deviceIndex, 0, 0, handle);
}

uint32_t QAPI_CALL QAPIExtCloseCard(uint32_t handle)
{
    SimCard *c = cardOfHandle(handle);
    if (c)
        c->handle = 0;
    return record(QSIM_CLOSE_CARD, handle, 0, 0, 0, c ? 1 : 0);
}

uint32_t QAPI_CALL QAPIExtGetCardInfoEx(uint32_t cardType, uintptr_t blockAddress)
{
    uint32_t sizeWord = 0;
    uint32_t result = 0;
    if (blockAddress != 0) {
        unsigned char *block = reinterpret_cast<unsigned char *>(blockAddress);
        std::memcpy(&sizeWord, block, sizeof sizeWord);
        if (cardType == QAPI_CARD_TYPE_TTL24 && sizeWord >= QAPI_CARD_INFO_SIZE) {
            // Words 1 and 2: number of attached cards and their index bits; the rest stays as
            // the caller left it.
            uint32_t count = 0;
            uint32_t bits = 0;
            for (uint32_t i = 0; i < kSlots; ++i)
                if (state().cards[i].attached) {
                    ++count;
                    bits |= 1u << i;
                }
            std::memcpy(block + 4, &count, sizeof count);
            std::memcpy(block + 8, &bits, sizeof bits);
            result = 1;
        }
    }
    return record(QSIM_GET_CARD_INFO, cardType, static_cast<uint32_t>(blockAddress), sizeWord, 0,
                  result);
}

uint32_t QAPI_CALL QAPIExtSpecial(uint32_t handle, uint32_t job, uint32_t value, uint32_t extra)
{
    uint32_t result = 0;
    SimCard *c = cardOfHandle(handle);
    if (c && c->attached && job == QAPI_JOB_PORT_DIRECTIONS) {
        c->mask = value;
        result = 1;
    }
    return record(QSIM_SPECIAL, handle, job, value, extra, result);
}

uint32_t QAPI_CALL QAPIExtReadDI32(uint32_t handle, uint32_t a, uint32_t b)
{
    const SimCard *c = cardOfHandle(handle);
    const uint32_t value = (c && c->attached) ? lineLevels(*c) : 0;
    return record(QSIM_READ_DI32, handle, a, b, 0, value);
}

uint32_t QAPI_CALL QAPIExtWriteDO32(uint32_t handle, uint32_t a, uint32_t value, uint32_t b)
{
    uint32_t result = 0;
    SimCard *c = cardOfHandle(handle);
    if (c && c->attached) {
        c->latch = value;
        SimState &s = state();
        ++s.writeCount;
        if (s.writeTimes && s.writeTimesTaken < s.writeTimesCapacity) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            s.writeTimes[s.writeTimesTaken++] =
                uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
        }
        result = 1;
    }
    return record(QSIM_WRITE_DO32, handle, a, value, b, result);
}

void QSimReset(void)
{
    SimState &s = state();
    s.cards.fill(SimCard{});
    s.nextHandle = kFirstHandle;
    s.callCount = 0;
    s.writeCount = 0;
}

void QSimAttach(uint32_t deviceIndex)
{
    if (SimCard *c = cardAt(deviceIndex)) {
        const uint32_t handle = c->handle;
        *c = SimCard{};
        c->attached = true;
        c->handle = handle;
    }
}

void QSimDetach(uint32_t deviceIndex)
{
    if (SimCard *c = cardAt(deviceIndex))
        c->attached = false; // a handle still held stays allocated until it is closed
}

void QSimSetInputLevels(uint32_t deviceIndex, uint32_t levels)
{
    if (SimCard *c = cardAt(deviceIndex))
        c->inputLevels = levels;
}

void QSimSetStuckLow(uint32_t deviceIndex, uint32_t lines)
{
    if (SimCard *c = cardAt(deviceIndex))
        c->stuckLow = lines & kLineMask;
}

uint32_t QSimOutputLatch(uint32_t deviceIndex)
{
    const SimCard *c = cardAt(deviceIndex);
    return c ? c->latch : 0;
}

uint32_t QSimDirectionMask(uint32_t deviceIndex)
{
    const SimCard *c = cardAt(deviceIndex);
    return c ? c->mask : 0;
}

uint32_t QSimOpenHandleCount(void)
{
    uint32_t n = 0;
    for (const SimCard &c : state().cards)
        if (c.handle != 0)
            ++n;
    return n;
}

uint32_t QSimCallCount(void)
{
    return state().callCount;
}

int QSimCallAt(uint32_t index, QSimCall *out)
{
    const SimState &s = state();
    if (index >= s.callCount || index >= QSIM_LOG_CAPACITY)
        return 0;
    if (out)
        *out = s.log[index];
    return 1;
}

void QSimClearCalls(void)
{
    state().callCount = 0;
}

uint64_t QSimWriteCount(void)
{
    return state().writeCount;
}

uint32_t QSimRecordWriteTimes(uint64_t *buffer, uint32_t capacity)
{
    SimState &s = state();
    const uint32_t taken = s.writeTimesTaken;
    s.writeTimes = capacity > 0 ? buffer : nullptr;
    s.writeTimesCapacity = s.writeTimes ? capacity : 0;
    s.writeTimesTaken = 0;
    return taken;
}

} // extern "C"
