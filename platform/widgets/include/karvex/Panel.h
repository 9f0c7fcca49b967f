// TPanel: a raised, filled rectangle with one line of text centred in it, used as a status
// display: the program changes its colour and caption together.
#pragma once

#include <QFrame>
#include <QRgb>
#include <QString>

class TPanel : public QFrame
{
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(QRgb Color READ Color WRITE setColor)

public:
    // Place it with setGeometry and set its font with windowFont(); it starts in clBtnFace with
    // no caption.
    explicit TPanel(QWidget *owner);

    QString Caption() const { return m_caption; }
    void setCaption(const QString &caption);

    QRgb Color() const { return m_color; }
    void setColor(QRgb color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption;
    QRgb m_color;
};
