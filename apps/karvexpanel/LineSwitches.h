// A row of 24 switches, one for each line of a card, in the places linelayout gives them: the
// level the outside world drives onto each line, or which lines are broken (stuck low). The row
// is one stop in the tab order: the arrow keys move a cursor between the lines and Space flips
// the line under it, so that reaching a card's 24 lines by keyboard costs a key press or two
// instead of 24 tab stops.
#pragma once

#include "LineLayout.h"

#include <QWidget>

#include <cstdint>

class TLineSwitches : public QWidget
{
    Q_OBJECT

public:
    enum Look {
        LevelLook, // on: the line is driven high ("1"), off: low ("0")
        StuckLook, // on: the line is broken and reads low whatever drives it
    };

    TLineSwitches(Look look, QWidget *parent);

    // The lines switched on, bit n for line n.
    uint32_t lines() const { return m_lines; }
    void setLines(uint32_t lines);

    // The lines the user may flip; the others are shown greyed. All 24 at first.
    uint32_t switchable() const { return m_switchable; }
    void setSwitchable(uint32_t lines);

    // The line the keyboard acts on; starts at the leftmost, line 23.
    int cursorLine() const { return m_cursor; }
    void setCursorLine(int line);

    // Where line n's switch is drawn and clicked, in the row's coordinates.
    QRect cellRect(int line) const;

    QSize sizeHint() const override;

signals:
    // The user flipped a line; lines() already shows it.
    void lineToggled(int line, bool on);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void flip(int line);
    void paintCell(QPainter &painter, int line) const;

    Look m_look;
    uint32_t m_lines = 0;
    uint32_t m_switchable = karvex::kAllLines;
    int m_cursor = karvex::kLinesPerCard - 1;
};
