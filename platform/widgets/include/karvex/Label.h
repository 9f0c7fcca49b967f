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

    // A caption is never cut: when the text is wider or higher than the label's place, the label
    // grows to the right and down to show it whole, as a label that sizes itself to its text
    // does. A place that holds the text keeps its size.
    void setText(const QString &text);
    void setGeometry(const QRect &bounds);
    void setGeometry(int left, int top, int width, int height)
    {
        setGeometry(QRect(left, top, width, height));
    }

    void setTextColor(QRgb color);
    // A transparent label paints no background of its own.
    void setTransparent(bool transparent) { setAutoFillBackground(!transparent); }
    bool Transparent() const { return !autoFillBackground(); }

protected:
    void changeEvent(QEvent *event) override;

private:
    void growToText();
};
