// A fuzzer's input read front to back as the small decisions a driver makes. Past the end every
// read gives 0, so a short input is simply a short run.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_pos >= m_size; }

    uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
    bool flag() { return byte() & 1u; }
    // Little-endian; the reads are sequenced, as the operands of | would not be.
    uint16_t u16()
    {
        const uint16_t low = byte();
        return uint16_t(low | byte() << 8);
    }
    uint32_t u32()
    {
        const uint32_t low = u16();
        return low | uint32_t(u16()) << 16;
    }

    // An integer for a property that takes any int: mostly small values around the edges of
    // the usual ranges, sometimes any 16- or 32-bit value, sometimes an extreme.
    int32_t anyInt()
    {
        const uint8_t b = byte();
        switch (b >> 6) {
        case 0:
            return int32_t(b & 0x3F) - 8; // -8 .. 55
        case 1:
            return int32_t(u16()) - 8;
        case 2:
            return int32_t(u32());
        default: {
            static constexpr int32_t extremes[] = {INT_MIN, INT_MAX, -1, 253, 254, 255, 256, 65536};
            return extremes[b % (sizeof extremes / sizeof extremes[0])];
        }
        }
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A broken invariant: say which, and stop the run so that libFuzzer keeps the input.
[[noreturn]] inline void fuzzViolation(const char *target, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::fflush(stderr);
    __builtin_trap();
}
