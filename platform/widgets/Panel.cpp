/*
 * A flat frame that fills itself with its colour, draws a one-pixel bevel lit from the top left,
 * and centres its caption on one line; the setters repaint only when the value actually changes.
 */
#include <karvex/Panel.h>

#include <karvex/WindowColours.h>

#include <QPainter>

using namespace karvex;

namespace {

// The one-pixel bevel: lit from the top left.
constexpr QRgb kBevelLight = qRgb(255, 255, 255);
constexpr QRgb kBevelDark = qRgb(160, 160, 160);

} // namespace

TPanel::TPanel(QWidget *owner) : QFrame(owner), m_color(clBtnFace)
{
    setFrameStyle(QFrame::NoFrame);
}

void TPanel::setCaption(const QString &caption)
{
    if (caption == m_caption)
        return;
    m_caption = caption;
    update();
}

void TPanel::setColor(QRgb color)
{
    // Setting the colour it already has schedules no repaint.
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void TPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect r = rect();
    painter.fillRect(r, QColor::fromRgb(m_color));

    painter.setPen(QColor::fromRgb(kBevelLight));
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
    painter.setPen(QColor::fromRgb(kBevelDark));
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());

    painter.setFont(font());
    painter.setPen(QColor::fromRgb(clWindowText));
    // Inset by one pixel so the caption stays off the bevel; with TextSingleLine, line breaks in
    // the caption are drawn as spaces.
    painter.drawText(r.adjusted(1, 1, -1, -1), Qt::AlignCenter | Qt::TextSingleLine, m_caption);
}
