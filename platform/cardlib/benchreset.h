// Starting the simulated bench over, one way for every hand that does it (`karvex bench reset`,
// the front panel's Reset bench): who would lose a card, and the fresh start itself. Beside the
// simulator's sources, not installed: the kit's own programs use it.
#pragma once

#include <karvex/qlib32sim.h>

#include <cstdint>
#include <string>
#include <vector>

namespace karvex {

// A card of the bench that a running program holds open.
struct CardHolder
{
    uint32_t deviceIndex = 0; // 0..7: card number 1..8
    uint32_t pid = 0;
    std::string name; // the program's short name
};

// The cards of the bench in use that running programs hold, lowest card first; a program that
// has ended holds nothing.
std::vector<CardHolder> runningHolders();

// Starts the bench in use over in place, as a new bench starts: every card pulled, every handle
// dead, the counts at zero, and a fresh card 1 (index 0) plugged in. In place, so that every
// program on the bench stays on it (a bench file deleted to start over would leave the running
// ones on the old file and let a card be held twice). It takes the cards of running programs
// too: ask first (runningHolders).
void startBenchOver();

} // namespace karvex
