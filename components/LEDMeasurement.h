// Switches of the LED row for measuring it, out of the programs' reach: the tick-rate benchmark
// and the tests put the row back the way it worked before, to compare the two.
#pragma once

#include <karvex/LED.h>

namespace karvex {

// How a repaint of the row reaches the screen. OncePerFrame, the normal way: the row paints into
// a picture of its own at once and the screen takes that up at most once a frame. EveryPaint is
// how rows worked before: each repaint is painted and sent to the screen on the spot.
enum class ScreenUpdates { OncePerFrame, EveryPaint };
void setScreenUpdates(TLed &row, ScreenUpdates updates);

} // namespace karvex
