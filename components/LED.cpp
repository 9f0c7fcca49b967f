#include <karvex/LED.h>

#include "LEDMeasurement.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QTransform>

#include <algorithm>
#include <utility>

// The pictures live in a static library of their own; naming its registration here makes the
// linker keep it. Outside any namespace, as the macro requires.
static void registerLedPictures()
{
    Q_INIT_RESOURCE(ledpictures);
}

namespace {

constexpr TpsLedItem NewLed{false, TLed::psRedOn, TLed::psRedOff};
constexpr int NewRowSide = 32;

// Values cast from outside the enumerations are dropped: every stored look must have a picture.
bool isLook(TpsLedColor look)
{
    return look <= TLed::psRedOn;
}

bool isOrientation(TpsOrientation orientation)
{
    return orientation <= TLed::psDegree_270;
}

bool isHorizontal(TpsOrientation orientation)
{
    return orientation == TLed::psDegree_000 || orientation == TLed::psDegree_180;
}

// Opaque 32-bit pixels: drawing them onto the raster surfaces is a plain copy.
constexpr QImage::Format CellFormat = QImage::Format_RGB32;

// Cells up to this size keep their stretched pictures (at most 14 of 64 KB): every row the
// programs show does. A larger cell is drawn straight from the picture, since a copy the size
// of the cell would cost memory and time for every pixel of it, however little is visible.
constexpr qint64 MaxCachedCellPixels = 128 * 128;

// Rows up to this size keep a picture of themselves (4 MB at most); larger ones paint straight
// onto the screen.
constexpr qint64 MaxFramePixels = 1024 * 1024;

qint64 area(QSize size)
{
    return qint64(size.width()) * size.height();
}

// The first of `target` pixels that shows source pixel `s` when `source` pixels are stretched
// over them: each target pixel shows the source pixel under its centre, and a centre on a border
// between two source pixels shows the first. That is the painter's choice for a small picture, so
// cells drawn either way look the same.
int stretchStart(int s, int target, int source)
{
    const qint64 numerator = 2 * qint64(target) * s - source + 1;
    return numerator <= 0 ? 0 : int((numerator + 2 * source - 1) / (2 * source));
}

// Draws `picture` stretched into `rect` as one filled block per picture pixel. Nothing is
// allocated and the painter clips each block to what can be seen, so a cell of any size costs
// its 256 blocks and no more pixels than show.
void drawStretched(QPainter &canvas, const QRect &rect, const QImage &picture)
{
    const int columns = picture.width();
    const int rows = picture.height();
    for (int sy = 0; sy < rows; ++sy) {
        const int top = stretchStart(sy, rect.height(), rows);
        const int bottom = stretchStart(sy + 1, rect.height(), rows);
        if (top == bottom)
            continue;
        for (int sx = 0; sx < columns; ++sx) {
            const int left = stretchStart(sx, rect.width(), columns);
            const int right = stretchStart(sx + 1, rect.width(), columns);
            if (left != right)
                canvas.fillRect(
                    QRect(rect.left() + left, rect.top() + top, right - left, bottom - top),
                    QColor::fromRgb(picture.pixel(sx, sy)));
        }
    }
}

} // namespace

TLed::TLed(QWidget *owner) : QWidget(owner)
{
    // No background of its own: what lies outside the cells is the form's.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);

    m_constructing = true;
    m_aboutText = QStringLiteral("1.0.0.23");
    setLEDcounter(1);
    m_constructing = false;
}

TLed::~TLed() = default;

void TLed::setLEDcounter(int count)
{
    if (count == LEDcounter() || count < 0 || count > MaxLeds) {
        repaintNow();
        return;
    }
    m_items.assign(std::size_t(count), NewLed);

    const QSize wanted = m_constructing ? QSize(NewRowSide, NewRowSide)
                                        : FitClientSize(m_orientation, count, size());
    if (wanted.width() != ClientWidth())
        setClientWidth(wanted.width());
    if (wanted.height() != ClientHeight())
        setClientHeight(wanted.height());
    updateOpaque();
    repaintNow();
}

void TLed::setLEDnumber(int number)
{
    if (number >= 1 && number <= LEDcounter())
        m_selectedNumber = number;
}

TpsLedItem *TLed::selectedItem()
{
    const int index = LedIndex(m_selectedNumber, LEDcounter());
    return index < 0 ? nullptr : &m_items[std::size_t(index)];
}

const TpsLedItem *TLed::selectedItem() const
{
    return const_cast<TLed *>(this)->selectedItem();
}

bool TLed::LEDon() const
{
    const TpsLedItem *item = selectedItem();
    return item ? item->IsOn : NewLed.IsOn;
}

void TLed::setLEDon(bool on)
{
    if (TpsLedItem *item = selectedItem())
        item->IsOn = on;
    repaintNow();
}

TpsLedColor TLed::LEDonColor() const
{
    const TpsLedItem *item = selectedItem();
    return item ? item->OnColor : NewLed.OnColor;
}

void TLed::setLEDonColor(TpsLedColor look)
{
    TpsLedItem *item = selectedItem();
    if (item && isLook(look))
        item->OnColor = look;
    repaintNow();
}

TpsLedColor TLed::LEDoffColor() const
{
    const TpsLedItem *item = selectedItem();
    return item ? item->OffColor : NewLed.OffColor;
}

void TLed::setLEDoffColor(TpsLedColor look)
{
    TpsLedItem *item = selectedItem();
    if (item && isLook(look))
        item->OffColor = look;
    m_frameStale = true;
}

void TLed::setLEDoriant(TpsOrientation orientation)
{
    if (orientation == m_orientation || !isOrientation(orientation))
        return;
    m_orientation = orientation;
    updateOpaque();
    repaintNow();
}

void TLed::setLEDwidth(int width)
{
    if (width == m_widthSetting)
        return;
    setWidth(width);
    m_widthSetting = width;
}

void TLed::setLEDheight(int height)
{
    if (height == m_heightSetting)
        return;
    setHeight(height);
    m_heightSetting = height;
}

void TLed::setLEDHexValue(uint value)
{
    if (value != m_lastHexValue) {
        m_lastHexValue = value;
        const int lit = std::min(LEDcounter(), 32);
        for (int i = 0; i < LEDcounter(); ++i)
            m_items[std::size_t(i)].IsOn = i < lit && (value >> i & 1u);
    }
    repaintNow();
}

void TLed::SetBounds(int left, int top, int width, int height)
{
    QSize wanted(std::max(width, 0), std::max(height, 0));
    if (wanted != size()) {
        int w = wanted.width();
        int h = wanted.height();
        wanted = CanResize(w, h) ? QSize(std::max(w, 0), std::max(h, 0)) : size();
    }
    setGeometry(QRect(QPoint(left, top), wanted));
}

bool TLed::CanResize(int &newWidth, int &newHeight)
{
    Q_UNUSED(newWidth);
    Q_UNUSED(newHeight);
    return LEDcounter() != 0;
}

namespace karvex {

struct LedMeasurement
{
    static void keepFrames(TLed &row, bool keep)
    {
        if (keep == row.m_keepsFrames)
            return;
        row.m_keepsFrames = keep;
        row.m_frameTimer.stop();
        row.m_screenBehind = false;
        row.m_screenChanges = QRect();
        row.m_frameStale = true;
        row.releaseFrame();
    }
};

void setScreenUpdates(TLed &row, ScreenUpdates updates)
{
    LedMeasurement::keepFrames(row, updates == ScreenUpdates::OncePerFrame);
}

} // namespace karvex

// A repaint paints the row at once, as a caller expects: when a setter returns, the row's
// picture of itself shows the new state (and so does a grab). The screen does not need every
// one of them. A program that writes a value every millisecond repaints a thousand times a
// second, and sending each picture to the window system cost far more than painting it, for a
// screen that shows sixty. So the screen takes up the row's picture at most once a frame.
void TLed::repaintNow()
{
    // A row under construction has nothing to show yet.
    if (m_constructing)
        return;
    if (!keepsFrame()) {
        repaint(); // skips a hidden row by itself
        return;
    }
    if (!isVisible() || !updatesEnabled()) {
        m_frameStale = true; // painted when it is next shown
        return;
    }
    paintFrame();
    showFrameSoon();
}

bool TLed::keepsFrame() const
{
    return m_keepsFrames && !size().isEmpty() && area(size()) <= MaxFramePixels;
}

void TLed::paintFrame()
{
    // Only a stale frame can be of the wrong size or pixel density (a resize makes it stale, and
    // so does a paint event that finds another density), so a repaint of a current one goes
    // straight to Paint.
    if (m_frameStale) {
        m_frameShown.forget();
        const qreal ratio = devicePixelRatio();
        const QSize pixels = (QSizeF(size()) * ratio).toSize();
        if (m_frame.size() != pixels || m_frame.devicePixelRatio() != ratio) {
            if (m_framePainter.isActive())
                m_framePainter.end();
            m_frame = QImage(pixels, CellFormat);
            m_frame.setDevicePixelRatio(ratio);
            m_framePainter.begin(&m_frame);
        }
    }
    Paint(m_framePainter);
    m_frameStale = false;
}

void TLed::showFrameSoon()
{
    // The first repaint after a quiet spell reaches the screen with the next pass of the event
    // loop; while repaints keep coming, the frame timer passes on the latest once per interval.
    if (m_frameTimer.isActive()) {
        m_screenBehind = true;
        return;
    }
    update(takeScreenChanges());
    m_frameTimer.start(FrameMilliseconds, Qt::PreciseTimer, this);
}

void TLed::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_frameTimer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    if (!m_screenBehind) {
        m_frameTimer.stop(); // a quiet frame: nothing to pass on
        return;
    }
    m_screenBehind = false;
    update(takeScreenChanges());
}

// A counter changes its low bits far more often than the others: within a frame, only a few
// cells at one end of the row. Only they go to the screen. They are the cells painted into the
// frame, not the cells that differ from what the screen was last sent: the window is painted for
// other reasons too (the row shown again, its form repainted), so what it was sent says nothing
// sure about what it shows.
QRect TLed::takeScreenChanges()
{
    return std::exchange(m_screenChanges, QRect());
}

void TLed::ShownLooks::begin(int count, QSize cellSize, TpsOrientation cellOrder)
{
    if (looks.size() == std::size_t(count) && cell == cellSize && orientation == cellOrder)
        return;
    looks.assign(std::size_t(count), NoLook);
    cell = cellSize;
    orientation = cellOrder;
}

bool TLed::ShownLooks::change(int index, TpsLedColor look)
{
    TpsLedColor &shown = looks[std::size_t(index)];
    if (shown == look)
        return false;
    shown = look;
    return true;
}

TpsLedColor TLed::lookOf(int index) const
{
    const TpsLedItem &item = m_items[std::size_t(index)];
    return item.IsOn ? item.OnColor : item.OffColor;
}

QRect TLed::cellsRect() const
{
    const int count = LEDcounter();
    const QSize cell = CellSize(m_orientation, count, size());
    return isHorizontal(m_orientation) ? QRect(0, 0, cell.width() * count, cell.height())
                                       : QRect(0, 0, cell.width(), cell.height() * count);
}

void TLed::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateOpaque();
    m_frameStale = true;
    releaseFrame();
}

void TLed::releaseFrame()
{
    if (keepsFrame() || m_frame.isNull())
        return;
    if (m_framePainter.isActive())
        m_framePainter.end();
    m_frame = QImage();
}

void TLed::updateOpaque()
{
    const int count = LEDcounter();
    const QSize cell = CellSize(m_orientation, count, size());
    const bool filled =
        !cell.isEmpty() && (isHorizontal(m_orientation) ? cell.width() * count == width()
                                                        : cell.height() * count == height());
    setAttribute(Qt::WA_OpaquePaintEvent, filled);
}

void TLed::paintEvent(QPaintEvent *event)
{
    QPainter canvas(this);
    if (!keepsFrame()) {
        Paint(canvas);
        return;
    }
    // A paint of any cause shows the current state: a look or size changed since the last
    // repaint is painted now.
    const qreal ratio = devicePixelRatio();
    if (m_frame.devicePixelRatio() != ratio)
        m_frameStale = true;
    if (m_frameStale)
        paintFrame();
    // The frame is in this window's device pixels; a canvas of another scale (a render into a
    // printer, say) is painted afresh.
    const QTransform transform = canvas.deviceTransform();
    if (transform.type() > QTransform::TxScale || transform.m11() != ratio ||
        transform.m22() != ratio) {
        Paint(canvas);
        return;
    }
    const QRect shown = event->rect() & cellsRect();
    canvas.drawImage(shown, m_frame,
                     QRectF(QPointF(shown.topLeft()) * ratio, QSizeF(shown.size()) * ratio));
}

void TLed::Paint(QPainter &canvas)
{
    const int count = LEDcounter();
    if (count < 1)
        return;
    const QSize cell = CellSize(m_orientation, count, size());
    m_cellWidth = cell.width();
    m_cellHeight = cell.height();
    if (cell.isEmpty())
        return;

    // The stretched pictures are only right for a canvas that maps pixels one to one; any
    // other canvas (a scaled one, a screen of higher pixel density) gets the picture stretched
    // by the painter, as it would be without them. Large cells are drawn block by block on any
    // canvas.
    const bool onePixelToOne = canvas.deviceTransform().type() <= QTransform::TxTranslate;
    const bool small = area(cell) <= MaxCachedCellPixels;
    // On the row's own frame a cell that shows its LED's look already is left as it is: a
    // counter changes one or two LEDs a tick, not all of them.
    const bool ownFrame = &canvas == &m_framePainter;
    if (ownFrame)
        m_frameShown.begin(count, cell, m_orientation);
    for (int i = 0; i < count; ++i) {
        const TpsLedColor look = lookOf(i);
        if (ownFrame && !m_frameShown.change(i, look))
            continue;
        const QRect rect = LedRect(m_orientation, count, i, cell);
        if (ownFrame)
            m_screenChanges |= rect;
        if (!small)
            drawStretched(canvas, rect, Picture(look));
        else if (onePixelToOne)
            canvas.drawImage(rect.topLeft(), cellPicture(look));
        else
            canvas.drawImage(rect, Picture(look));
    }
}

const QImage &TLed::cellPicture(TpsLedColor look)
{
    const QSize cell(m_cellWidth, m_cellHeight);
    if (cell != m_cellPictureSize) {
        m_cellPictures.fill(QImage());
        m_cellPictureSize = cell;
    }
    QImage &stretched = m_cellPictures[look];
    if (stretched.isNull()) {
        stretched = QImage(cell, CellFormat);
        QPainter painter(&stretched);
        drawStretched(painter, QRect(QPoint(0, 0), cell), Picture(look));
    }
    return stretched;
}

int TLed::LedIndex(int number, int count)
{
    if (count < 1)
        return -1;
    return std::clamp(number, 1, count) - 1;
}

QSize TLed::FitClientSize(TpsOrientation orientation, int count, QSize client)
{
    if (count < 1)
        return client;
    if (isHorizontal(orientation))
        client.setWidth(client.width() - client.width() % count);
    else
        client.setHeight(client.height() - client.height() % count);
    return client;
}

QSize TLed::CellSize(TpsOrientation orientation, int count, QSize client)
{
    if (count < 1)
        return QSize(0, 0);
    if (isHorizontal(orientation))
        return QSize(client.width() / count, client.height());
    return QSize(client.width(), client.height() / count);
}

QRect TLed::LedRect(TpsOrientation orientation, int count, int index, QSize cell)
{
    const int w = cell.width();
    const int h = cell.height();
    switch (orientation) {
    case psDegree_000:
        return QRect(index * w, 0, w, h);
    case psDegree_180:
        return QRect((count - 1 - index) * w, 0, w, h);
    case psDegree_090:
        return QRect(0, index * h, w, h);
    case psDegree_270:
        return QRect(0, (count - 1 - index) * h, w, h);
    }
    return QRect();
}

QString TLed::PictureResource(TpsLedColor look)
{
    return QStringLiteral(":/led/%1.bmp").arg(100 + int(look));
}

const QImage &TLed::Picture(TpsLedColor look)
{
    static const std::array<QImage, LookCount> pictures = [] {
        registerLedPictures();
        std::array<QImage, LookCount> decoded;
        for (int k = 0; k < LookCount; ++k)
            decoded[std::size_t(k)] =
                QImage(PictureResource(TpsLedColor(k))).convertToFormat(CellFormat);
        return decoded;
    }();
    static const QImage none;
    return isLook(look) ? pictures[std::size_t(look)] : none;
}
