// Where each of a card's 24 lines sits in a strip of square cells: line 23 at the left and line 0
// at the right, as a hex number reads and as the programs' LED rows show a port value, with a gap
// between the ports so that each port's eight lines stand apart. The LED rows, the switch rows and
// the bit numbers of the panel all take their places from here, so they line up.
#pragma once

#include <cstdint>

namespace linelayout {

inline constexpr int Lines = 24;
inline constexpr uint32_t AllLines = (1u << Lines) - 1;
inline constexpr int Ports = 3;
inline constexpr int LinesPerPort = 8;
// The LED pictures are 16 x 16: a cell of that size shows them unstretched.
inline constexpr int Cell = 16;
inline constexpr int PortGap = 12;
inline constexpr int PortWidth = LinesPerPort * Cell;
inline constexpr int StripWidth = Ports * PortWidth + (Ports - 1) * PortGap;

constexpr int portLeft(int port)
{
    return (Ports - 1 - port) * (PortWidth + PortGap);
}

constexpr int lineLeft(int line)
{
    return portLeft(line / LinesPerPort) + (LinesPerPort - 1 - line % LinesPerPort) * Cell;
}

// The line whose cell covers x, or -1 in a gap between ports or outside the strip.
constexpr int lineAt(int x)
{
    if (x < 0 || x >= StripWidth)
        return -1;
    const int pitch = PortWidth + PortGap;
    const int port = Ports - 1 - x / pitch;
    const int within = x % pitch;
    if (within >= PortWidth)
        return -1;
    return port * LinesPerPort + LinesPerPort - 1 - within / Cell;
}

// The lines of a port as bits of the 24-line word.
constexpr unsigned portLines(int port)
{
    return 0xFFu << (LinesPerPort * port);
}

} // namespace linelayout
