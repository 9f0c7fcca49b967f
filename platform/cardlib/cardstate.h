// What a watcher of the simulated bench (the front panel, karvex probe) knows of one card slot,
// read through the simulator's watching calls without opening the card, or followed event by
// event through the bench's ring. Beside the simulator's sources, not installed: the watchers are
// the kit's own programs.
#pragma once

#include <karvex/qlib32sim.h>

#include <cstdint>

namespace karvex {

// A default one is a card fresh from the box, not yet attached: the outside world pulls every
// line high, no line is stuck, nothing is written and every port is an input. The simulator
// gives a card that is attached or reset the same start.
struct CardState
{
    bool attached = false;
    uint32_t inputs = kAllLines; // the outside word, all 32 bits
    uint32_t stuck = 0;          // lines held low
    uint32_t latch = 0;          // the last word written, all 32 bits
    uint32_t mask = 0;           // port directions, bit n = 1: port n is an output

    // The slot as the bench holds it now.
    static CardState read(uint32_t deviceIndex);
    // The slot together with the number of the newest event that it takes in: a follower of the
    // ring goes on from head + 1.
    static CardState readWithHead(uint32_t deviceIndex, uint64_t &head);

    // What a read of the card gives on its 24 lines; 0 while no card is attached.
    uint32_t levels() const;
    // Applies one event of this slot (or of the whole bench); false when it is not one.
    bool apply(const QSimEvent &event, uint32_t deviceIndex);

    bool operator==(const CardState &) const = default;
};

} // namespace karvex
