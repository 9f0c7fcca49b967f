// Fonts and colours of the programs' windows. Windows are described with family names, character
// heights in pixels and a bold flag; the families must exist on every machine the programs run on.
#pragma once

#include <QFont>
#include <QRgb>
#include <QString>

inline constexpr QRgb clBtnFace = qRgb(240, 240, 240);
inline constexpr QRgb clWindowText = qRgb(0, 0, 0);
inline constexpr QRgb clRed = qRgb(255, 0, 0);
inline constexpr QRgb clGreen = qRgb(0, 128, 0);
inline constexpr QRgb clLime = qRgb(0, 255, 0);

// A font of the given family whose characters are pixelSize pixels high. Makes sure the families
// the windows name are known first.
QFont windowFont(const QString &family, int pixelSize, bool bold = false);

// Tahoma ships with the system's fonts but outside fontconfig's paths on some machines: register
// it with the application when the family is missing. Safe to call more than once; needs a
// QGuiApplication.
void registerWindowFonts();
