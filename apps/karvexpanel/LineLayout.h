// Where each of a card's 24 lines sits in a strip of square cells: line 23 at the left and line 0
// at the right, as a hex number reads and as the programs' LED rows show a port value, with a gap
// between the ports so that each port's eight lines stand apart. The LED rows, the switch rows and
// the bit numbers of the panel all take their places from here, so they line up.
#pragma once

#include <karvex/qlib32.h>

namespace linelayout {

// The LED pictures are 16 x 16: a cell of that size shows them unstretched.
inline constexpr int Cell = 16;
inline constexpr int PortGap = 12;
inline constexpr int PortWidth = karvex::kLinesPerPort * Cell;
inline constexpr int StripWidth =
    karvex::kPortsPerCard * PortWidth + (karvex::kPortsPerCard - 1) * PortGap;

constexpr int portLeft(int port)
{
    return (karvex::kPortsPerCard - 1 - port) * (PortWidth + PortGap);
}

constexpr int lineLeft(int line)
{
    return portLeft(line / karvex::kLinesPerPort) +
           (karvex::kLinesPerPort - 1 - line % karvex::kLinesPerPort) * Cell;
}

// The line whose cell covers x, or -1 in a gap between ports or outside the strip.
constexpr int lineAt(int x)
{
    if (x < 0 || x >= StripWidth)
        return -1;
    const int pitch = PortWidth + PortGap;
    const int port = karvex::kPortsPerCard - 1 - x / pitch;
    const int within = x % pitch;
    if (within >= PortWidth)
        return -1;
    return port * karvex::kLinesPerPort + karvex::kLinesPerPort - 1 - within / Cell;
}

} // namespace linelayout
