// The panel's fonts: the bench's own window, in plain Arial rather than the programs' Tahoma.
#pragma once

#include <karvex/WindowFonts.h>

inline QFont panelFont(int pixels, bool bold = false)
{
    return karvex::windowFont(QStringLiteral("Arial"), pixels, bold);
}
