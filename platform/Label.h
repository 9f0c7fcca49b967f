// TLabel: a line of text at a fixed place on a form, drawn from its top-left corner in the
// window-text colour on whatever the form shows behind it.
#pragma once

#include <QLabel>

class TLabel : public QLabel
{
    Q_OBJECT

public:
    // Place it with setGeometry, set its text with setText and its font with windowFont().
    explicit TLabel(QWidget *owner);

    void setTextColor(QRgb color);
    // A transparent label paints no background of its own.
    void setTransparent(bool transparent) { setAutoFillBackground(!transparent); }
    bool Transparent() const { return !autoFillBackground(); }
};
