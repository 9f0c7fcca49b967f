#include "Label.h"

#include "WindowFont.h"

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
