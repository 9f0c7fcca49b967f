/*
 * Keeps a plain-text label at least as large as its caption: changes of text, geometry and font
 * all end in growToText, which only ever enlarges it.
 */
#include "Label.h"

#include "WindowFont.h"

#include <QEvent>
#include <QFontMetrics>
#include <algorithm>

TLabel::TLabel(QWidget *owner) : QLabel(owner)
{
    // Captions are shown as written: no markup, no mnemonic, no wrapping, no margin.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMargin(0);
    setIndent(0);
    setTransparent(true);
    setTextColor(clWindowText);
}

void TLabel::setTextColor(QRgb color)
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor::fromRgb(color));
    setPalette(p);
}

void TLabel::setText(const QString &text)
{
    QLabel::setText(text);
    growToText();
}

void TLabel::setGeometry(const QRect &bounds)
{
    // Growing after the base call enlarges again any bounds too small for the caption.
    QLabel::setGeometry(bounds);
    growToText();
}

void TLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        growToText();
}

void TLabel::growToText()
{
    const QFontMetrics metrics(font());
    const QSize needed(metrics.horizontalAdvance(text()), metrics.height());
    // expandedTo takes the larger of each dimension: a 10x5 label needing 40x14 becomes 40x14, and
    // a wider one keeps its width.
    const QSize grown = size().expandedTo(needed);
    if (grown != size())
        resize(grown);
}
