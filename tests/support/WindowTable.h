// The window-table check the program tests share: a data table with one row per control of a
// window (the window itself included), and the check of a row against the window as built. Each
// control must be a direct child of the window, named as in the table, at its place, with its
// caption (then its items) and its font. Two kinds may be larger than their place, growing to the
// right (labels also down) and only as far as they must: a label where more than a pixel of its
// caption would be cut otherwise, a hex field where its widest digits would not show whole.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

namespace windowtable {

// A font as a window description names it, by family, pixel height and weight.
struct Font
{
    QString family;
    int pixelSize = 0; // 0: the control has no font of its own to check
    bool bold = false;
};

inline Font arialBold(int pixels)
{
    return {QStringLiteral("Arial"), pixels, true};
}

inline Font tahoma(int pixels)
{
    return {QStringLiteral("Tahoma"), pixels, false};
}

// The columns of a window table; call first in the table's _data function.
void addColumns();
// The row of the window itself: its client size, caption and font, and whether its title bar has
// minimise and maximise buttons (it always has the system menu and the close button).
void addWindow(const char *name, QSize clientSize, const QString &caption, const Font &font,
               bool minMaxButtons);
// The row of a control: its place, its caption followed by its items (radio groups), its font,
// and its columns (radio groups).
void addControl(const char *name, const QRect &bounds, const QStringList &texts = {},
                const Font &font = {}, int columns = 0);

// Checks the current row against the window.
void checkRow(const QWidget *window);

// A column "text" with six-digit texts for checkHexFieldsShow: the widest letters, the figures
// (all one width), and a mix.
void addSixDigitTexts();
// Puts the text into every hex field of the window and checks that it shows whole: the field's
// text area is as wide as the text, the field paints all of the text's ink, and the field stays
// inside the window and clear of every other control.
void checkHexFieldsShow(QWidget *window, const QString &text);

} // namespace windowtable
