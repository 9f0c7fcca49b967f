// Fonts of the programs' windows. Windows are described with family names, character heights in
// pixels and a bold flag; the families must exist on every machine the programs run on.
#pragma once

#include <QFont>
#include <QString>

namespace karvex {

// A font of the given family whose characters are pixelSize pixels high. Makes sure the families
// the windows name are known first.
QFont windowFont(const QString &family, int pixelSize, bool bold = false);

// Tahoma ships with the system's fonts but outside fontconfig's paths on some machines: register
// it with the application when the family is missing. Safe to call more than once; needs a
// QGuiApplication.
void registerWindowFonts();

} // namespace karvex
