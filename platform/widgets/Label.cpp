#include <karvex/Label.h>

#include <karvex/WindowColours.h>

#include <QEvent>
#include <QFontMetricsF>
#include <QtMath>
#include <algorithm>

using namespace karvex;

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
    // The places of the windows' labels were measured with other font rounding: a caption
    // that overshoots its place by less than a pixel (the last glyph's side bearing) is whole.
    const QFontMetricsF metrics(font());
    const qreal width = metrics.horizontalAdvance(text());
    const qreal height = metrics.height();
    QSize grown = size();
    if (width > grown.width() + 1.0)
        grown.setWidth(qCeil(width));
    if (height > grown.height() + 1.0)
        grown.setHeight(qCeil(height));
    if (grown != size())
        resize(grown);
}
