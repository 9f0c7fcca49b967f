#include "cardstate.h"

namespace karvex {

CardState CardState::read(uint32_t deviceIndex)
{
    CardState s;
    s.attached = QSimAttached(deviceIndex) != 0;
    s.inputs = QSimInputLevels(deviceIndex);
    s.stuck = QSimStuckLow(deviceIndex);
    s.latch = QSimOutputLatch(deviceIndex);
    s.mask = QSimDirectionMask(deviceIndex);
    return s;
}

CardState CardState::readWithHead(uint32_t deviceIndex, uint64_t &head)
{
    // The state and the head must belong together: read until no event came in between.
    CardState s;
    for (int attempt = 0; attempt < 16; ++attempt) {
        head = QSimEventHead();
        s = read(deviceIndex);
        if (QSimEventHead() == head)
            break;
    }
    return s;
}

uint32_t CardState::levels() const
{
    if (!attached)
        return 0;
    return QSimLevelsOf(mask, latch, inputs, stuck) & kAllLines;
}

bool CardState::apply(const QSimEvent &event, uint32_t deviceIndex)
{
    if (event.card != deviceIndex && event.card != QSIM_ALL_CARDS)
        return false;
    switch (event.kind) {
    case QSIM_EV_WRITE:
        latch = event.value;
        break;
    case QSIM_EV_DIRECTION:
        mask = event.value;
        break;
    case QSIM_EV_ATTACH:
    case QSIM_EV_RESET:
        // A card fresh from the box; a reset leaves the slot empty.
        *this = CardState{};
        attached = event.kind == QSIM_EV_ATTACH;
        break;
    case QSIM_EV_DETACH:
        attached = false;
        break;
    case QSIM_EV_INPUTS:
        inputs = event.value;
        break;
    case QSIM_EV_STUCK:
        stuck = event.value;
        break;
    default: // open and close change no line: a closing program switches its ports first
        break;
    }
    return true;
}

} // namespace karvex
