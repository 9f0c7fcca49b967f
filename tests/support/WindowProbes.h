// What the program tests read back from a window, its boxes and the simulated cards: the values
// written to the cards, the LEDs a row shows lit and the first lines of the boxes shown. Header
// only; a program test adds this folder to its include path.
#pragma once

#include "FakeAppServices.h"
#include "SimCards.h"
#include <karvex/LED.h>

#include <QImage>
#include <QList>
#include <QStringList>
#include <cstdint>

namespace probes {

// Every value written to any card since the log was last cleared, in order.
inline QList<uint32_t> writtenValues()
{
    QList<uint32_t> values;
    for (const QSimCall &c : SimCards::calls(QSIM_WRITE_DO32))
        values << c.args[2];
    return values;
}

// Which LEDs a row with the default red looks, drawn right to left, shows lit, read from its
// pixels: bit i set when the middle of LED i's cell has the lit red. Bit 0 is the rightmost cell;
// bit 31 flags a cell that shows neither look.
inline uint32_t litLeds(TLed *row)
{
    const QImage image = row->grab().toImage();
    const int n = row->LEDcounter();
    const int cell = row->width() / n;
    uint32_t lit = 0;
    for (int i = 0; i < n; ++i) {
        const QRgb pixel = image.pixel((n - 1 - i) * cell + cell / 2, row->height() / 2);
        if (pixel == qRgb(255, 0, 0))
            lit |= 1u << i;
        else if (pixel != qRgb(128, 0, 0))
            lit |= 1u << 31;
    }
    return lit;
}

// The first line of every box shown so far, enough to tell the messages apart.
inline QStringList boxHeads(const karvex::FakeAppServices &fake)
{
    QStringList heads;
    for (const karvex::FakeBox &box : fake.boxes)
        heads << box.text.section(u'\n', 0, 0);
    return heads;
}

} // namespace probes
