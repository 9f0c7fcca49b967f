// Reading what a control painted: where a colour lies in a grabbed image.
#pragma once

#include <QImage>
#include <QRect>

namespace pixels {

// The smallest rectangle that holds every pixel of the given colour; empty when there is none.
inline QRect boundsOf(const QImage &image, QRgb colour)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == colour)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

} // namespace pixels
