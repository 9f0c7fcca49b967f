// TLed: a row of 1 to 254 LED pictures that shows a number bit by bit (bit i lights LED i).
// A windowless child of its form: it draws only its cells, so the form shows everywhere else.
#pragma once

#include <QBasicTimer>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <vector>

class QPaintEvent;
class QResizeEvent;
class QTimerEvent;

namespace karvex {
struct LedMeasurement;
}

class TLed : public QWidget
{
    Q_OBJECT
    // Declaration order is the order in which a form applies the stored values. A window
    // description leaves out a value equal to its declared default (see isPropertyStored); the
    // defaults of LEDnumber and LEDon are not what a new row holds, so its forms carry them.
    Q_CLASSINFO("default:LEDcounter", "1")
    Q_CLASSINFO("default:LEDnumber", "1")
    Q_CLASSINFO("default:LEDon", "true")
    Q_CLASSINFO("default:LEDonColor", "psRedOn")
    Q_CLASSINFO("default:LEDoffColor", "psRedOff")
    Q_CLASSINFO("default:LEDoriant", "psDegree_000")
    Q_CLASSINFO("default:LEDHexValue", "0")
    Q_PROPERTY(QString About READ About STORED false)
    Q_PROPERTY(int LEDcounter READ LEDcounter WRITE setLEDcounter)
    Q_PROPERTY(int LEDnumber READ LEDnumber WRITE setLEDnumber)
    Q_PROPERTY(bool LEDon READ LEDon WRITE setLEDon)
    Q_PROPERTY(TpsLedColor LEDonColor READ LEDonColor WRITE setLEDonColor)
    Q_PROPERTY(TpsLedColor LEDoffColor READ LEDoffColor WRITE setLEDoffColor)
    Q_PROPERTY(TpsOrientation LEDoriant READ LEDoriant WRITE setLEDoriant)
    Q_PROPERTY(int LEDwidth READ LEDwidth WRITE setLEDwidth)
    Q_PROPERTY(int LEDheight READ LEDheight WRITE setLEDheight)
    Q_PROPERTY(uint LEDHexValue READ LEDHexValue WRITE setLEDHexValue)

public:
    // Direction in which LED 0 .. LED N-1 follow one another.
    enum TpsOrientation : std::uint8_t {
        psDegree_000, // left to right
        psDegree_090, // top to bottom
        psDegree_180, // right to left
        psDegree_270, // bottom to top
    };
    Q_ENUM(TpsOrientation)

    // The fourteen looks; look k is the picture :/led/<100 + k>.bmp.
    enum TpsLedColor : std::uint8_t {
        psBlackOff,
        psBlackOn,
        psBlueOff,
        psBlueOn,
        psGreenOff,
        psGreenOn,
        psNavyBlueOff,
        psNavyBlueOn,
        psPinkOff,
        psPinkOn,
        psYellowOff,
        psYellowOn,
        psRedOff,
        psRedOn,
    };
    Q_ENUM(TpsLedColor)
    static constexpr int LookCount = psRedOn + 1;

    struct TpsLedItem
    {
        bool IsOn;
        TpsLedColor OnColor;
        TpsLedColor OffColor;
    };

    static constexpr int MaxLeds = 254;

    // A new row is 32 x 32 pixels with one dark LED; it does not paint.
    explicit TLed(QWidget *owner);
    ~TLed() override;

    QString About() const { return m_aboutText; }

    int LEDcounter() const { return int(m_items.size()); }
    // 0 to 254 LEDs. Every LED, old and new, becomes dark with the red looks; the long side is
    // trimmed to a multiple of the count. Other values (255 and more, or negative) change
    // nothing. Repaints.
    void setLEDcounter(int count);

    // The selected LED, 1-based; 0 until a number is set. Values outside 1 to the count are
    // ignored. A selection left beyond a smaller count addresses the last LED.
    int LEDnumber() const { return m_selectedNumber; }
    void setLEDnumber(int number);

    // State and looks of the selected LED. With no LED, writes change nothing and reads give
    // what a new LED has: dark, psRedOn, psRedOff.
    bool LEDon() const;
    void setLEDon(bool on); // repaints, also when unchanged
    TpsLedColor LEDonColor() const;
    void setLEDonColor(TpsLedColor look); // repaints, also when unchanged
    TpsLedColor LEDoffColor() const;
    void setLEDoffColor(TpsLedColor look); // shows at the next paint, whatever its cause

    TpsOrientation LEDoriant() const { return m_orientation; }
    // Repaints when changed; the size is kept as it is.
    void setLEDoriant(TpsOrientation orientation);

    // The last values written; they set the width or height of the whole row.
    int LEDwidth() const { return m_widthSetting; }
    void setLEDwidth(int width);
    int LEDheight() const { return m_heightSetting; }
    void setLEDheight(int height);

    // Bit i lights LED i (LEDs 32 and above stay dark). The value last written only repaints,
    // so single LEDs switched since then keep their state.
    uint LEDHexValue() const { return m_lastHexValue; }
    void setLEDHexValue(uint value);

    // Placing the row. These consult CanResize before changing the size; QWidget's own
    // resize() and setGeometry() do not, so forms and programs use these.
    void SetBounds(int left, int top, int width, int height);
    void setLeft(int left) { SetBounds(left, y(), width(), height()); }
    void setTop(int top) { SetBounds(x(), top, width(), height()); }
    void setWidth(int width) { SetBounds(x(), y(), width, height()); }
    void setHeight(int height) { SetBounds(x(), y(), width(), height); }
    // The row has no border: its client area is the whole control.
    int ClientWidth() const { return width(); }
    int ClientHeight() const { return height(); }
    void setClientWidth(int width) { setWidth(width); }
    void setClientHeight(int height) { setHeight(height); }

    // Refuses every size change while the row has no LED.
    virtual bool CanResize(int &newWidth, int &newHeight);

    // Draws each LED's picture stretched into its cell and nothing else. Recomputes the cell
    // size first. The setters that repaint call it at once: on the row's own picture of itself
    // (see repaintNow), or on the window for a row too large to keep one. Any canvas will do.
    virtual void Paint(QPainter &canvas);
    int CellWidth() const { return m_cellWidth; }
    int CellHeight() const { return m_cellHeight; }

    // Geometry, free of any control.
    // Table index of the 1-based LED number, clamped to the row; -1 when there is no LED.
    static int LedIndex(int number, int count);
    // Trims the long side of the client area down to a whole multiple of the count.
    static QSize FitClientSize(TpsOrientation orientation, int count, QSize client);
    // One cell: the long side divided by the count, the short side whole.
    static QSize CellSize(TpsOrientation orientation, int count, QSize client);
    // The cell of LED i; the cells fill the row from its left or top edge whatever the direction.
    static QRect LedRect(TpsOrientation orientation, int count, int index, QSize cell);

    // The resource that holds the picture of a look, and that picture decoded (16 x 16,
    // decoded once per process).
    static QString PictureResource(TpsLedColor look);
    static const QImage &Picture(TpsLedColor look);

    // The screen takes up the row's picture no more often than this, and so lags behind the
    // row's state by no more than this and the time to show it.
    static constexpr int FrameMilliseconds = 16;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    friend struct karvex::LedMeasurement;

    // When the cells fill the whole row (a fitted row), every pixel is a picture's: the form
    // need not be painted beneath the row first, which halves the cost of a repaint on a real
    // screen. Otherwise the form shows in the strip the cells leave.
    void updateOpaque();
    TpsLedItem *selectedItem();
    const TpsLedItem *selectedItem() const;
    void repaintNow();
    bool keepsFrame() const;
    void paintFrame();
    void releaseFrame(); // when the row no longer keeps one
    void showFrameSoon();
    QRect takeScreenChanges();
    TpsLedColor lookOf(int index) const; // the look LED `index` shows now
    QRect cellsRect() const;
    const QImage &cellPicture(TpsLedColor look);

    QString m_aboutText;
    bool m_constructing = true;
    TpsOrientation m_orientation = psDegree_000;
    int m_selectedNumber = 0;
    uint m_lastHexValue = 0;
    int m_cellWidth = 0;
    int m_cellHeight = 0;
    std::vector<TpsLedItem> m_items; // its length is the LED count
    int m_widthSetting = 0;
    int m_heightSetting = 0;

    // The pictures stretched to m_cellPictureSize, made when first drawn at that size.
    std::array<QImage, LookCount> m_cellPictures;
    QSize m_cellPictureSize;

    // What the row's frame was last given: the look of each LED, in cells of this size and
    // order. Given everything when laid out otherwise or forgotten.
    struct ShownLooks
    {
        static constexpr auto NoLook = TpsLedColor(0xFF);
        std::vector<TpsLedColor> looks;
        QSize cell;
        TpsOrientation orientation = psDegree_000;

        void begin(int count, QSize cellSize, TpsOrientation cellOrder);
        // True when LED `index` is to show another look than it was given; it is now given it.
        bool change(int index, TpsLedColor look);
        void forget() { looks.clear(); }
    };

    // Off: each repaint goes to the screen on the spot, as rows did before (for measuring only).
    bool m_keepsFrames = true;
    // The row as last painted, in device pixels, and the painter kept open on it so that a
    // repaint costs no set-up. Stale when the row changed in a way that did not repaint it
    // (a new off look, a new size) or was hidden when it did.
    QImage m_frame;
    QPainter m_framePainter;
    bool m_frameStale = true;
    ShownLooks m_frameShown;
    // Runs while the screen is taking up repaints: at most one screen update per interval.
    QBasicTimer m_frameTimer;
    bool m_screenBehind = false;
    // The cells painted into the frame since the screen was last asked to take them up.
    QRect m_screenChanges;
};

static_assert(sizeof(TLed::TpsLedItem) == 3, "one LED record is three bytes");

using TpsOrientation = TLed::TpsOrientation;
using TpsLedColor = TLed::TpsLedColor;
using TpsLedItem = TLed::TpsLedItem;
