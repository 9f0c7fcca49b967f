// The colours the programs' windows are described with, by the names their descriptions use.
#pragma once

#include <QRgb>

namespace karvex {

inline constexpr QRgb clBtnFace = qRgb(240, 240, 240);
inline constexpr QRgb clWindowText = qRgb(0, 0, 0);
inline constexpr QRgb clRed = qRgb(255, 0, 0);
inline constexpr QRgb clGreen = qRgb(0, 128, 0);
inline constexpr QRgb clLime = qRgb(0, 255, 0);

} // namespace karvex
