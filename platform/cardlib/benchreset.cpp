/*
 * Lists the cards held by running programs, using the simulator's holder query, and resets the
 * bench with card 1 attached again.
 */
#include "benchreset.h"

namespace karvex {

std::vector<CardHolder> runningHolders()
{
    std::vector<CardHolder> held;
    for (uint32_t index = 0; index < uint32_t(kMaxCards); ++index) {
        QSimHolderInfo holder{};
        if (QSimHolder(index, &holder) != QSIM_HOLDER_HELD)
            continue;
        // Forcing the last byte to NUL keeps the string built from name within its 16 bytes.
        holder.name[sizeof holder.name - 1] = '\0';
        held.push_back({index, holder.pid, holder.name});
    }
    return held;
}

void startBenchOver()
{
    QSimReset();
    // QSimReset leaves every slot empty; this attaches card 1, as a new bench starts.
    QSimAttach(0);
}

} // namespace karvex
