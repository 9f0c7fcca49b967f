/*
 * Draws and drives the row of 24 line switches. The setters drop bits above the card's lines,
 * store the value and repaint only on a change. A click or Space goes through flip, which ignores
 * greyed lines and a disabled row, toggles the bit, repaints that one cell and then emits
 * lineToggled. Painting walks all 24 cells and draws the focus ring on the cursor cell last, so
 * the ring lies over that cell.
 */
#include "LineSwitches.h"

#include "LineLayout.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

uint32_t bit(int line)
{
    return 1u << line;
}

const QColor HighFill(255, 196, 0);
const QColor StuckFill(200, 32, 32);
const QColor OffFill(Qt::white);
const QColor GreyFill(228, 228, 228);
const QColor Rim(128, 128, 128);
const QColor GreyText(160, 160, 160);

} // namespace

TLineSwitches::TLineSwitches(Look look, QWidget *parent) : QWidget(parent), m_look(look)
{
    setFocusPolicy(Qt::StrongFocus);
    QFont small = font();
    small.setPixelSize(10);
    small.setBold(true);
    setFont(small);
}

void TLineSwitches::setLines(uint32_t lines)
{
    lines &= karvex::kAllLines;
    if (lines == m_lines)
        return;
    m_lines = lines;
    update();
}

void TLineSwitches::setSwitchable(uint32_t lines)
{
    lines &= karvex::kAllLines;
    if (lines == m_switchable)
        return;
    m_switchable = lines;
    update();
}

void TLineSwitches::setCursorLine(int line)
{
    line = qBound(0, line, karvex::kLinesPerCard - 1);
    if (line == m_cursor)
        return;
    m_cursor = line;
    update();
}

QRect TLineSwitches::cellRect(int line) const
{
    // The cell spans the widget's full height, so a row taller than the sizeHint still takes
    // clicks anywhere in a line's column.
    return QRect(linelayout::lineLeft(line), 0, linelayout::Cell, height());
}

QSize TLineSwitches::sizeHint() const
{
    return QSize(linelayout::StripWidth, linelayout::Cell);
}

void TLineSwitches::flip(int line)
{
    if (!isEnabled() || !(m_switchable & bit(line)))
        return;
    m_lines ^= bit(line);
    update(cellRect(line));
    // The signal carries the bit's new state, read after the toggle.
    emit lineToggled(line, m_lines & bit(line));
}

void TLineSwitches::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int line = linelayout::lineAt(event->position().toPoint().x());
    // lineAt gives -1 in a gap between ports or outside the strip: such a click neither moves the
    // cursor nor flips a line.
    if (line < 0)
        return;
    setCursorLine(line);
    flip(line);
}

void TLineSwitches::keyPressEvent(QKeyEvent *event)
{
    // The lines run right to left, so Left goes to the next higher line.
    switch (event->key()) {
    case Qt::Key_Left:
        setCursorLine(m_cursor + 1);
        break;
    case Qt::Key_Right:
        setCursorLine(m_cursor - 1);
        break;
    case Qt::Key_Home:
        setCursorLine(karvex::kLinesPerCard - 1);
        break;
    case Qt::Key_End:
        setCursorLine(0);
        break;
    case Qt::Key_Space:
        flip(m_cursor);
        break;
    default:
        // Other keys go on to QWidget unaccepted, so a parent can still act on them.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TLineSwitches::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // Only the cursor cell carries the focus ring, so only that cell needs repainting.
    update(cellRect(m_cursor));
}

void TLineSwitches::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update(cellRect(m_cursor));
}

void TLineSwitches::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int line = 0; line < karvex::kLinesPerCard; ++line)
        paintCell(painter, line);
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(cellRect(m_cursor)).adjusted(1, 1, -1, -1), 3, 3);
    }
}

void TLineSwitches::paintCell(QPainter &painter, int line) const
{
    const bool on = m_lines & bit(line);
    // A line counts as live only while the row is enabled and the line is switchable; otherwise it
    // is drawn grey whatever its state.
    const bool live = isEnabled() && (m_switchable & bit(line));
    const QRectF box = QRectF(cellRect(line)).adjusted(2, 2, -2, -2);

    QColor fill = OffFill;
    if (!live)
        fill = GreyFill;
    else if (on)
        fill = m_look == LevelLook ? HighFill : StuckFill;
    painter.setPen(QPen(live ? Rim : GreyText, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 2, 2);

    if (m_look == LevelLook) {
        painter.setPen(live ? (on ? Qt::black : Rim) : GreyText);
        painter.drawText(box, Qt::AlignCenter, on ? QStringLiteral("1") : QStringLiteral("0"));
    } else if (on) {
        // A broken line: a cross through the box, white on red where it can be switched.
        painter.setPen(QPen(live ? Qt::white : StuckFill, 1.6));
        const QRectF x = box.adjusted(3, 3, -3, -3);
        painter.drawLine(x.topLeft(), x.bottomRight());
        painter.drawLine(x.topRight(), x.bottomLeft());
    }
}
