// The LED row: geometry, what it draws, when it repaints, and its limits.
#include "LEDMeasurement.h"
#include <karvex/LED.h>
#include <karvex/StoredValues.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMetaProperty>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

using namespace karvex;

Q_DECLARE_METATYPE(TpsOrientation)

namespace {

// A colour none of the pictures uses: whatever still shows it was not drawn by the row.
const QRgb Untouched = qRgb(1, 2, 3);

QString pictureFile(int look)
{
    return QStringLiteral(":/led/%1.bmp").arg(100 + look);
}

// What the row must show in one cell: the picture read afresh and stretched into the cell.
QImage plainStretch(TpsLedColor look, QSize cell)
{
    QImage image(cell, QImage::Format_RGB32);
    image.fill(Untouched);
    QPainter painter(&image);
    painter.drawImage(QRect(QPoint(0, 0), cell), QImage(pictureFile(look)));
    return image;
}

QImage paintRow(TLed &led)
{
    QImage image(led.size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    image.fill(Untouched);
    QPainter painter(&image);
    led.Paint(painter);
    return image;
}

// A row that counts its repaints: the calls of Paint, on whatever canvas.
class CountingLed : public TLed
{
public:
    using TLed::TLed;
    int paints = 0;

    void Paint(QPainter &canvas) override
    {
        ++paints;
        TLed::Paint(canvas);
    }
};

// Counts the paint events of a widget: how often the row is painted onto the window.
class PaintEventCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// A row on a form, placed as a form places it: bounds first, then the count.
struct Row
{
    QWidget form;
    CountingLed led{&form};

    Row(int count, QSize size)
    {
        led.SetBounds(8, 8, size.width(), size.height());
        led.setLEDcounter(count);
    }
};

// The same, shown (offscreen), with its paints onto the window counted.
struct ShownRow : Row
{
    PaintEventCounter windowPaints;

    ShownRow(int count, QSize size) : Row(count, size)
    {
        form.resize(600, 300);
        led.installEventFilter(&windowPaints);
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            qFatal("the form was not shown");
        QCoreApplication::processEvents();
        led.paints = 0;
        windowPaints.paints = 0;
    }
};

// Which LEDs of a left-to-right row with the red looks an image of it shows lit, as bits.
quint64 litIn(const QImage &image, QRect row, int count)
{
    quint64 bits = 0;
    const int cell = row.width() / count;
    for (int i = 0; i < count; ++i)
        if (image.pixel(row.left() + i * cell + cell / 2, row.center().y()) == qRgb(255, 0, 0))
            bits |= quint64(1) << i;
    return bits;
}

// What the window shows: the window system's copy of the form (the offscreen platform keeps
// one), not a fresh paint of it as grab() makes.
QImage onScreen(QWidget &form)
{
    return form.screen()->grabWindow(form.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// States of all LEDs (at most 64), read one by one through the selection, as bits.
quint64 litLeds(TLed &led)
{
    Q_ASSERT(led.LEDcounter() <= 64);
    quint64 bits = 0;
    for (int n = 1; n <= led.LEDcounter(); ++n) {
        led.setLEDnumber(n);
        if (led.LEDon())
            bits |= quint64(1) << (n - 1);
    }
    return bits;
}

// The pixel of a picture of `source` pixels that shows at `at` when it is stretched over `target`:
// the one under the pixel's centre, the earlier one when the centre falls on a border.
int stretchedFrom(qint64 at, qint64 target, int source)
{
    return int(((2 * at + 1) * source - 1) / (2 * target));
}

// Holds the program to `budget` more bytes of address space than it has, while it lives.
class AddressSpaceBudget
{
public:
    explicit AddressSpaceBudget(qint64 budget)
    {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer reserves terabytes of shadow address space up front, so no limit of
        // this kind can be set; its allocator refuses any one allocation of more than
        // max_allocation_size_mb instead (see __asan_default_options below).
        Q_UNUSED(budget);
#else
        getrlimit(RLIMIT_AS, &m_saved);
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            qFatal("cannot read the size of the address space");
        const qint64 pages = statm.readAll().split(' ').value(0).toLongLong();
        rlimit limit = m_saved;
        limit.rlim_cur = rlim_t(pages * sysconf(_SC_PAGESIZE) + budget);
        if (m_saved.rlim_max != RLIM_INFINITY)
            limit.rlim_cur = std::min(limit.rlim_cur, m_saved.rlim_max);
        m_set = setrlimit(RLIMIT_AS, &limit) == 0;
        if (!m_set)
            qFatal("cannot limit the address space");
#endif
    }

    ~AddressSpaceBudget()
    {
        if (m_set)
            setrlimit(RLIMIT_AS, &m_saved);
    }

private:
    rlimit m_saved{};
    bool m_set = false;
};

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// No allocation in these tests needs anything near this; a request beyond it gets no memory
// rather than ending the program, as under an address-space limit.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
#endif

class TestLed : public QObject
{
    Q_OBJECT

private slots:
    void newRow();
    void storedProperties();
    void fitClientSize_data();
    void fitClientSize();
    void cellAndLedRect_data();
    void cellAndLedRect();
    void ledIndex_data();
    void ledIndex();
    void pictures_data();
    void pictures();

    void formLoadsTheProgramsRow();
    void drawsEachLedsPicture_data();
    void drawsEachLedsPicture();
    void denserCanvas();
    void largeCells_data();
    void largeCells();
    void windowlessOnItsForm();
    void changedLookAndSizeShowAtNextPaint();
    void turningKeepsTheSize();

    void repaintRules_data();
    void repaintRules();
    void screenTakesUpRepaintsOncePerFrame();
    void windowFollowsEveryKindOfChange();
    void windowFollowsPaintsOfOtherCauses();
    void countLimits_data();
    void countLimits();
    void countChangeResetsEveryLed();
    void hexValue();
    void selection();
    void noLeds();
    void widthAndHeightSettings();
};

void TestLed::newRow()
{
    QWidget form;
    TLed led(&form);
    QCOMPARE(led.size(), QSize(32, 32));
    QCOMPARE(led.LEDcounter(), 1);
    QCOMPARE(led.LEDnumber(), 0);
    QCOMPARE(led.LEDon(), false);
    QCOMPARE(led.LEDonColor(), TLed::psRedOn);
    QCOMPARE(led.LEDoffColor(), TLed::psRedOff);
    QCOMPARE(led.LEDoriant(), TLed::psDegree_000);
    QCOMPARE(led.LEDHexValue(), 0u);
    QCOMPARE(led.About(), QStringLiteral("1.0.0.23"));
}

void TestLed::storedProperties()
{
    QWidget form;
    TLed led(&form);
    const QMetaObject *meta = led.metaObject();
    QStringList names;
    QStringList stored;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        names << meta->property(i).name();
        if (isPropertyStored(&led, meta->property(i).name()))
            stored << meta->property(i).name();
    }
    QVERIFY(!meta->property(meta->indexOfProperty("About")).isStored());
    QCOMPARE(names,
             QStringList({"About", "LEDcounter", "LEDnumber", "LEDon", "LEDonColor", "LEDoffColor",
                          "LEDoriant", "LEDwidth", "LEDheight", "LEDHexValue"}));
    // An untouched row differs from the declared defaults in its selection and state.
    QCOMPARE(stored, QStringList({"LEDnumber", "LEDon", "LEDwidth", "LEDheight"}));

    QVERIFY(led.setProperty("LEDcounter", 24));
    QVERIFY(led.setProperty("LEDnumber", 1));
    QVERIFY(led.setProperty("LEDon", true));
    QVERIFY(led.setProperty("LEDonColor", QVariant::fromValue(TLed::psGreenOn)));
    QVERIFY(led.setProperty("LEDoriant", "psDegree_180"));
    QVERIFY(led.setProperty("LEDHexValue", 0x123u));
    stored.clear();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
        if (isPropertyStored(&led, meta->property(i).name()))
            stored << meta->property(i).name();
    QCOMPARE(stored, QStringList({"LEDcounter", "LEDonColor", "LEDoriant", "LEDwidth", "LEDheight",
                                  "LEDHexValue"}));
    QCOMPARE(led.LEDoriant(), TLed::psDegree_180);
}

void TestLed::fitClientSize_data()
{
    QTest::addColumn<TpsOrientation>("orientation");
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QSize>("fitted");
    QTest::newRow("demo 1 row") << TLed::psDegree_000 << 24 << QSize(393, 16) << QSize(384, 16);
    QTest::newRow("test program row")
        << TLed::psDegree_180 << 24 << QSize(475, 19) << QSize(456, 19);
    QTest::newRow("multiple stays") << TLed::psDegree_000 << 24 << QSize(480, 16) << QSize(480, 16);
    QTest::newRow("narrower than count")
        << TLed::psDegree_000 << 24 << QSize(20, 16) << QSize(0, 16);
    QTest::newRow("vertical trims height")
        << TLed::psDegree_090 << 8 << QSize(30, 85) << QSize(30, 80);
    QTest::newRow("bottom to top trims height")
        << TLed::psDegree_270 << 8 << QSize(85, 30) << QSize(85, 24);
    QTest::newRow("no LED") << TLed::psDegree_000 << 0 << QSize(393, 16) << QSize(393, 16);
}

void TestLed::fitClientSize()
{
    QFETCH(TpsOrientation, orientation);
    QFETCH(int, count);
    QFETCH(QSize, client);
    QFETCH(QSize, fitted);
    QCOMPARE(TLed::FitClientSize(orientation, count, client), fitted);
}

void TestLed::cellAndLedRect_data()
{
    QTest::addColumn<TpsOrientation>("orientation");
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("client");
    QTest::addColumn<int>("index");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("000 first") << TLed::psDegree_000 << 24 << QSize(456, 19) << 0
                               << QRect(0, 0, 19, 19);
    QTest::newRow("000 last") << TLed::psDegree_000 << 24 << QSize(456, 19) << 23
                              << QRect(437, 0, 19, 19);
    QTest::newRow("180 LED 0 at the right")
        << TLed::psDegree_180 << 24 << QSize(456, 19) << 0 << QRect(437, 0, 19, 19);
    QTest::newRow("180 LED 23 at the left")
        << TLed::psDegree_180 << 24 << QSize(456, 19) << 23 << QRect(0, 0, 19, 19);
    QTest::newRow("180 remainder strip stays right")
        << TLed::psDegree_180 << 4 << QSize(43, 10) << 0 << QRect(30, 0, 10, 10);
    QTest::newRow("090 first") << TLed::psDegree_090 << 8 << QSize(12, 80) << 0
                               << QRect(0, 0, 12, 10);
    QTest::newRow("090 third") << TLed::psDegree_090 << 8 << QSize(12, 80) << 2
                               << QRect(0, 20, 12, 10);
    QTest::newRow("270 LED 0 at the bottom")
        << TLed::psDegree_270 << 8 << QSize(12, 80) << 0 << QRect(0, 70, 12, 10);
    QTest::newRow("270 LED 7 at the top")
        << TLed::psDegree_270 << 8 << QSize(12, 80) << 7 << QRect(0, 0, 12, 10);
    QTest::newRow("270 remainder strip stays at the bottom")
        << TLed::psDegree_270 << 8 << QSize(12, 87) << 0 << QRect(0, 70, 12, 10);
}

void TestLed::cellAndLedRect()
{
    QFETCH(TpsOrientation, orientation);
    QFETCH(int, count);
    QFETCH(QSize, client);
    QFETCH(int, index);
    QFETCH(QRect, rect);
    const QSize cell = TLed::CellSize(orientation, count, client);
    QCOMPARE(cell, rect.size());
    QCOMPARE(TLed::LedRect(orientation, count, index, cell), rect);
}

void TestLed::ledIndex_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("index");
    QTest::newRow("first") << 1 << 10 << 0;
    QTest::newRow("last") << 10 << 10 << 9;
    QTest::newRow("initial selection 0") << 0 << 10 << 0;
    QTest::newRow("negative") << -5 << 10 << 0;
    QTest::newRow("beyond a shrunk row") << 10 << 4 << 3;
    QTest::newRow("no LED") << 1 << 0 << -1;
}

void TestLed::ledIndex()
{
    QFETCH(int, number);
    QFETCH(int, count);
    QFETCH(int, index);
    QCOMPARE(TLed::LedIndex(number, count), index);
}

void TestLed::pictures_data()
{
    QTest::addColumn<int>("look");
    QTest::addColumn<QColor>("disc");
    const QColor discs[TLed::LookCount] = {
        {0, 0, 0},     {255, 255, 255}, {0, 0, 128},   {0, 0, 255},   {0, 128, 0},
        {0, 255, 0},   {0, 128, 128},   {0, 255, 255}, {128, 0, 128}, {255, 0, 255},
        {128, 128, 0}, {255, 255, 0},   {128, 0, 0},   {255, 0, 0}};
    const QMetaEnum looks = QMetaEnum::fromType<TpsLedColor>();
    for (int k = 0; k < TLed::LookCount; ++k)
        QTest::newRow(looks.valueToKey(k)) << k << discs[k];
}

void TestLed::pictures()
{
    QFETCH(int, look);
    QFETCH(QColor, disc);
    QFile file(pictureFile(look));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bmp = file.readAll();
    QCOMPARE(bmp.size(), 246);
    QCOMPARE(bmp.left(2), QByteArray("BM"));
    QCOMPARE(qFromLittleEndian<quint16>(bmp.constData() + 28), quint16(4)); // bits per pixel
    QCOMPARE(qFromLittleEndian<qint32>(bmp.constData() + 22), 16); // positive: bottom-up rows
    const QRgb standard[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                               0x008080, 0x808080, 0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00,
                               0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    for (int i = 0; i < 16; ++i) {
        const auto *entry = reinterpret_cast<const uchar *>(bmp.constData()) + 54 + 4 * i;
        QCOMPARE(qRgb(entry[2], entry[1], entry[0]) & 0xFFFFFF, standard[i]);
    }

    const QImage picture = TLed::Picture(TpsLedColor(look));
    QCOMPARE(picture.size(), QSize(16, 16));
    QCOMPARE(QColor(picture.pixel(7, 8)), disc);
    QCOMPARE(QColor(picture.pixel(1, 1)), QColor(192, 192, 192)); // the silver square
    QCOMPARE(QColor(picture.pixel(0, 8)), QColor(128, 128, 128)); // the rim, touching the sides
    QCOMPARE(QColor(picture.pixel(8, 0)), QColor(128, 128, 128));
    QCOMPARE(QColor(picture.pixel(0, 0)), QColor(Qt::black)); // the corners
    QCOMPARE(QColor(picture.pixel(15, 15)), QColor(Qt::black));
    QCOMPARE(QColor(picture.pixel(14, 15)), QColor(Qt::white));
}

// The test program's row as its form sets it up: bounds, then the stored values in order.
void TestLed::formLoadsTheProgramsRow()
{
    QWidget form;
    TLed led(&form);
    led.SetBounds(15, 40, 475, 19);
    applyStoredValues(&led, {{"LEDcounter", 24},
                             {"LEDnumber", 0},
                             {"LEDon", false},
                             {"LEDoriant", "psDegree_180"},
                             {"LEDwidth", 0},
                             {"LEDheight", 0}});
    QCOMPARE(led.geometry(), QRect(15, 40, 456, 19));
    QCOMPARE(led.LEDnumber(), 0);
    QCOMPARE(led.LEDoriant(), TLed::psDegree_180);

    led.setLEDHexValue(1);
    const QImage row = paintRow(led);
    QCOMPARE(QSize(led.CellWidth(), led.CellHeight()), QSize(19, 19));
    QCOMPARE(row.copy(437, 0, 19, 19), plainStretch(TLed::psRedOn, QSize(19, 19)));
    QCOMPARE(row.copy(0, 0, 19, 19), plainStretch(TLed::psRedOff, QSize(19, 19)));
}

void TestLed::drawsEachLedsPicture_data()
{
    QTest::addColumn<TpsOrientation>("orientation");
    QTest::addColumn<QSize>("cell");
    const QMetaEnum names = QMetaEnum::fromType<TpsOrientation>();
    for (int o = TLed::psDegree_000; o <= TLed::psDegree_270; ++o)
        for (QSize cell :
             {QSize(16, 16), QSize(19, 19), QSize(32, 32), QSize(11, 7), QSize(200, 150)})
            QTest::addRow("%s %dx%d", names.valueToKey(o), cell.width(), cell.height())
                << TpsOrientation(o) << cell;
}

// Value 5 shows the On look in the cells of LEDs 0 and 2 and the Off look in all others, each a
// plain stretch of its picture, upright in every direction; the remainder strip stays untouched.
void TestLed::drawsEachLedsPicture()
{
    QFETCH(TpsOrientation, orientation);
    QFETCH(QSize, cell);
    const int count = 5;
    const bool horizontal = orientation == TLed::psDegree_000 || orientation == TLed::psDegree_180;
    const QSize cells = horizontal ? QSize(cell.width() * count, cell.height())
                                   : QSize(cell.width(), cell.height() * count);
    const QSize strip = horizontal ? QSize(3, 0) : QSize(0, 3);

    QWidget form;
    TLed led(&form);
    led.setLEDcounter(count);
    led.setLEDoriant(orientation);
    led.SetBounds(0, 0, cells.width() + strip.width(), cells.height() + strip.height());
    led.setLEDHexValue(5);
    const QImage row = paintRow(led);

    for (int i = 0; i < count; ++i) {
        const int position = orientation == TLed::psDegree_000 || orientation == TLed::psDegree_090
                                 ? i
                                 : count - 1 - i;
        const QPoint at =
            horizontal ? QPoint(cell.width() * position, 0) : QPoint(0, cell.height() * position);
        const bool lit = i == 0 || i == 2;
        const QImage shown = row.copy(QRect(at, cell));
        QCOMPARE(shown, plainStretch(lit ? TLed::psRedOn : TLed::psRedOff, cell));
        const QRgb centre = shown.pixel(cell.width() / 2, cell.height() / 2);
        QCOMPARE(QColor(centre), lit ? QColor(255, 0, 0) : QColor(128, 0, 0));
    }
    for (int y = 0; y < row.height(); ++y)
        for (int x = 0; x < row.width(); ++x)
            if (x >= cells.width() || y >= cells.height())
                QCOMPARE(row.pixel(x, y), Untouched);
}

// On a canvas of twice the pixel density the cells are the pictures stretched to the device
// pixels, not the cell-sized pictures enlarged.
void TestLed::denserCanvas()
{
    Row placed(3, QSize(57, 19));
    placed.led.setLEDHexValue(2);
    auto canvas = [] {
        QImage image(114, 38, QImage::Format_RGB32);
        image.setDevicePixelRatio(2);
        image.fill(Untouched);
        return image;
    };
    QImage shown = canvas();
    {
        QPainter painter(&shown);
        placed.led.Paint(painter);
    }
    QImage expected = canvas();
    {
        QPainter painter(&expected);
        for (int i = 0; i < 3; ++i)
            painter.drawImage(QRect(19 * i, 0, 19, 19),
                              QImage(pictureFile(i == 1 ? TLed::psRedOn : TLed::psRedOff)));
    }
    QCOMPARE(shown, expected);
}

void TestLed::largeCells_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("one LED as wide as a widget can be") << QSize(QWIDGETSIZE_MAX, 32);
    QTest::newRow("20000 x 20000") << QSize(20000, 20000);
}

// A cell of any size paints within a small memory budget (the cost of a paint follows what
// shows, not the size of the cell) and shows what a plain stretch of its picture would, both on
// the window and on a canvas that sees only the middle of the cell.
void TestLed::largeCells()
{
    QFETCH(QSize, size);
    ShownRow shown(1, QSize(32, 32));
    TLed &led = shown.led;
    const QImage picture(pictureFile(TLed::psRedOn));
    auto expected = [&](int x, int y) {
        return picture.pixel(stretchedFrom(x, size.width(), 16),
                             stretchedFrom(y, size.height(), 16));
    };

    QImage window;
    QImage middle(64, 32, QImage::Format_RGB32);
    const QPoint middleAt(size.width() / 2 - 32, size.height() / 2 - 16);
    {
        const AddressSpaceBudget budget(256 << 20);
        led.setLEDwidth(size.width());
        led.setLEDheight(size.height());
        led.setLEDHexValue(1);
        QCoreApplication::processEvents(); // the window's own repaint after the change of size
        window = onScreen(shown.form);

        middle.fill(Untouched);
        QPainter painter(&middle);
        painter.translate(-middleAt);
        led.Paint(painter);
    }
    QCOMPARE(led.size(), size);

    const QRect shownPart = led.geometry() & shown.form.rect();
    for (int y = shownPart.top(); y <= shownPart.bottom(); ++y)
        for (int x = shownPart.left(); x <= shownPart.right(); ++x)
            if (window.pixel(x, y) != expected(x - led.x(), y - led.y()))
                QFAIL(qPrintable(QStringLiteral("window pixel %1, %2").arg(x).arg(y)));
    for (int y = 0; y < middle.height(); ++y)
        for (int x = 0; x < middle.width(); ++x)
            if (middle.pixel(x, y) != expected(middleAt.x() + x, middleAt.y() + y))
                QFAIL(qPrintable(QStringLiteral("canvas pixel %1, %2").arg(x).arg(y)));
}

// On its form the row draws only its cells: the form's own colour shows in the strip beyond them.
void TestLed::windowlessOnItsForm()
{
    const QColor formColour(10, 200, 30);
    ShownRow shown(4, QSize(43, 10));
    shown.form.setAutoFillBackground(true);
    QPalette palette = shown.form.palette();
    palette.setColor(QPalette::Window, formColour);
    shown.form.setPalette(palette);
    TLed &led = shown.led;
    QCOMPARE(led.size(), QSize(40, 10));
    // Fitted, the cells cover the row: the form need not be painted beneath it.
    QVERIFY(led.testAttribute(Qt::WA_OpaquePaintEvent));
    led.setWidth(43);
    QVERIFY(!led.testAttribute(Qt::WA_OpaquePaintEvent));
    led.setLEDHexValue(1);
    // A row that filled its own background would show this colour in the strip.
    palette.setColor(QPalette::Window, Qt::magenta);
    led.setPalette(palette);

    const QImage onForm = shown.form.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect geometry = led.geometry();
    QCOMPARE(onForm.copy(geometry.left(), geometry.top(), 10, 10),
             plainStretch(TLed::psRedOn, QSize(10, 10)));
    QCOMPARE(onForm.copy(geometry.left() + 30, geometry.top(), 10, 10),
             plainStretch(TLed::psRedOff, QSize(10, 10)));
    for (int x = 40; x < 43; ++x)
        QCOMPARE(QColor(onForm.pixel(geometry.left() + x, geometry.top() + 5)), formColour);
}

void TestLed::changedLookAndSizeShowAtNextPaint()
{
    Row placed(3, QSize(48, 16));
    TLed &led = placed.led;
    paintRow(led);

    led.setLEDnumber(2);
    led.setLEDoffColor(TLed::psGreenOff);
    led.setLEDnumber(3);
    led.setLEDonColor(TLed::psBlueOn);
    led.setLEDon(true);
    QImage row = paintRow(led);
    QCOMPARE(row.copy(0, 0, 16, 16), plainStretch(TLed::psRedOff, QSize(16, 16)));
    QCOMPARE(row.copy(16, 0, 16, 16), plainStretch(TLed::psGreenOff, QSize(16, 16)));
    QCOMPARE(row.copy(32, 0, 16, 16), plainStretch(TLed::psBlueOn, QSize(16, 16)));

    led.SetBounds(0, 0, 63, 21);
    row = paintRow(led);
    QCOMPARE(row.copy(21, 0, 21, 21), plainStretch(TLed::psGreenOff, QSize(21, 21)));
    QCOMPARE(row.copy(42, 0, 21, 21), plainStretch(TLed::psBlueOn, QSize(21, 21)));

    // On the window: a new off look waits for a paint, and a paint of any cause shows it.
    ShownRow shown(3, QSize(48, 16));
    const QRect second(shown.led.x() + 16, shown.led.y(), 16, 16);
    shown.led.setLEDnumber(2);
    shown.led.setLEDoffColor(TLed::psGreenOff);
    QCoreApplication::processEvents();
    QCOMPARE(onScreen(shown.form).copy(second), plainStretch(TLed::psRedOff, QSize(16, 16)));
    shown.led.update();
    QTRY_COMPARE(onScreen(shown.form).copy(second), plainStretch(TLed::psGreenOff, QSize(16, 16)));
}

void TestLed::turningKeepsTheSize()
{
    Row placed(8, QSize(85, 10));
    TLed &led = placed.led;
    QCOMPARE(led.size(), QSize(80, 10));
    led.setLEDoriant(TLed::psDegree_090);
    QCOMPARE(led.size(), QSize(80, 10));
    paintRow(led);
    QCOMPARE(QSize(led.CellWidth(), led.CellHeight()), QSize(80, 1));
}

void TestLed::repaintRules_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("paints");
    QTest::newRow("count unchanged") << QByteArray("LEDcounter") << QVariant(8) << 1;
    QTest::newRow("count 254") << QByteArray("LEDcounter") << QVariant(254) << 1;
    QTest::newRow("count 255 refused") << QByteArray("LEDcounter") << QVariant(255) << 1;
    QTest::newRow("count -1 refused") << QByteArray("LEDcounter") << QVariant(-1) << 1;
    QTest::newRow("number") << QByteArray("LEDnumber") << QVariant(2) << 0;
    QTest::newRow("on, unchanged") << QByteArray("LEDon") << QVariant(false) << 1;
    QTest::newRow("on look, unchanged")
        << QByteArray("LEDonColor") << QVariant::fromValue(TLed::psRedOn) << 1;
    QTest::newRow("off look") << QByteArray("LEDoffColor") << QVariant::fromValue(TLed::psGreenOff)
                              << 0;
    QTest::newRow("orientation unchanged")
        << QByteArray("LEDoriant") << QVariant::fromValue(TLed::psDegree_000) << 0;
    QTest::newRow("orientation turned")
        << QByteArray("LEDoriant") << QVariant::fromValue(TLed::psDegree_270) << 1;
    QTest::newRow("width") << QByteArray("LEDwidth") << QVariant(200) << 0;
    QTest::newRow("height") << QByteArray("LEDheight") << QVariant(30) << 0;
    QTest::newRow("hex value new") << QByteArray("LEDHexValue") << QVariant(5u) << 1;
    QTest::newRow("hex value unchanged") << QByteArray("LEDHexValue") << QVariant(0u) << 1;
}

// Painting at once means the paint has happened when the write returns. Measured the old way
// too, where each repaint is a paint onto the window, since the tick-rate benchmark compares it.
void TestLed::repaintRules()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, value);
    QFETCH(int, paints);
    ShownRow shown(8, QSize(508, 20)); // wide enough for 254 LEDs of 1 pixel
    shown.led.setLEDnumber(3);
    QVERIFY(shown.led.setProperty(property, value));
    QCOMPARE(shown.led.paints, paints);

    ShownRow oldWay(8, QSize(508, 20));
    karvex::setScreenUpdates(oldWay.led, karvex::ScreenUpdates::EveryPaint);
    oldWay.led.setLEDnumber(3);
    QVERIFY(oldWay.led.setProperty(property, value));
    QCOMPARE(oldWay.windowPaints.paints, paints);
}

// A program writes a value every millisecond: each is painted at once, the window shows the
// latest at most a frame later, and it is painted onto the window no more than once a frame.
void TestLed::screenTakesUpRepaintsOncePerFrame()
{
    ShownRow shown(8, QSize(160, 20));
    TLed &led = shown.led;
    const QRect row = led.geometry();

    led.setLEDHexValue(0x5A);
    QCOMPARE(litIn(led.grab().toImage(), led.rect(), 8), 0x5Au);
    QTRY_COMPARE_WITH_TIMEOUT(litIn(onScreen(shown.form), row, 8), 0x5Au, 1000);

    shown.led.paints = 0;
    shown.windowPaints.paints = 0;
    QElapsedTimer clock;
    clock.start();
    uint value = 0;
    while (clock.elapsed() < 200) {
        led.setLEDHexValue(++value);
        QTest::qWait(1);
    }
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(shown.led.paints, int(value));
    QVERIFY2(shown.windowPaints.paints <= elapsed / TLed::FrameMilliseconds + 2,
             qPrintable(QStringLiteral("%1 paints onto the window for %2 values in %3 ms")
                            .arg(shown.windowPaints.paints)
                            .arg(value)
                            .arg(elapsed)));
    QTRY_COMPARE_WITH_TIMEOUT(litIn(onScreen(shown.form), row, 8), quint64(value & 0xFF), 1000);
}

// The row keeps a picture of itself and passes the screen only the cells that changed; after
// each kind of change both a grab and the window show what a fresh paint of the row does.
void TestLed::windowFollowsEveryKindOfChange()
{
    ShownRow shown(8, QSize(160, 20));
    TLed &led = shown.led;
    const QList<std::pair<const char *, std::function<void()>>> changes = {
        {"value", [&] { led.setLEDHexValue(0x13); }},
        {"turned", [&] { led.setLEDoriant(TLed::psDegree_180); }},
        {"value again", [&] { led.setLEDHexValue(0x0F); }},
        {"look",
         [&] {
             led.setLEDnumber(2);
             led.setLEDonColor(TLed::psGreenOn);
         }},
        {"off look, then a paint",
         [&] {
             led.setLEDnumber(8);
             led.setLEDoffColor(TLed::psBlueOff);
             led.update();
         }},
        {"count",
         [&] {
             led.setLEDcounter(4);
             led.setLEDHexValue(0x1);
         }},
        {"turned upright", [&] { led.setLEDoriant(TLed::psDegree_270); }},
        {"resized", [&] { led.setHeight(80); }},
    };
    for (const auto &[name, change] : changes) {
        change();
        const QImage fresh = paintRow(led);
        QVERIFY2(led.grab().toImage().convertToFormat(QImage::Format_RGB32) == fresh, name);
        QTRY_VERIFY2(onScreen(shown.form).copy(led.geometry()) == fresh, name);
    }
}

// The window is also painted for other reasons than the row's own updates: the row shown again,
// the form repainted in the middle of a frame. What the screen was last sent is then no guide to
// what it shows, and a value that returns to it must still reach the window.
void TestLed::windowFollowsPaintsOfOtherCauses()
{
    ShownRow shown(8, QSize(160, 20));
    TLed &led = shown.led;
    const QList<std::pair<const char *, std::function<void()>>> changes = {
        {"a value", [&] { led.setLEDHexValue(0x01); }},
        {"hidden, changed, shown again",
         [&] {
             led.hide();
             led.setLEDHexValue(0x00);
             led.show();
         }},
        {"the value sent before it was hidden", [&] { led.setLEDHexValue(0x01); }},
        {"nothing lit", [&] { led.setLEDHexValue(0x00); }},
        {"within one frame: a value, another, the form repainted, the first again",
         [&] {
             led.setLEDHexValue(0x02);
             led.setLEDHexValue(0x01);
             shown.form.repaint();
             led.setLEDHexValue(0x02);
         }},
    };
    for (const auto &[name, change] : changes) {
        change();
        const QImage fresh = paintRow(led);
        QTRY_VERIFY2(onScreen(shown.form).copy(led.geometry()) == fresh, name);
    }
}

void TestLed::countLimits_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("count");
    QTest::newRow("254 accepted") << 254 << 254;
    QTest::newRow("255 refused") << 255 << 8;
    QTest::newRow("256 refused") << 256 << 8;
    QTest::newRow("0 accepted") << 0 << 0;
    QTest::newRow("-1 refused") << -1 << 8;
    QTest::newRow("most negative refused") << std::numeric_limits<int>::min() << 8;
}

void TestLed::countLimits()
{
    QFETCH(int, value);
    QFETCH(int, count);
    Row placed(8, QSize(2540, 10));
    TLed &led = placed.led;
    led.setLEDHexValue(0x81);
    led.setLEDcounter(value);
    QCOMPARE(led.LEDcounter(), count);
    // The table has exactly count entries: the last LED can be written and read back, and a
    // paint visits every cell.
    led.setLEDnumber(count);
    led.setLEDon(true);
    QCOMPARE(led.LEDon(), count > 0);
    paintRow(led);
}

void TestLed::countChangeResetsEveryLed()
{
    Row placed(4, QSize(120, 10));
    TLed &led = placed.led;
    led.setLEDHexValue(5);
    led.setLEDnumber(2);
    led.setLEDonColor(TLed::psGreenOn);
    led.setLEDoffColor(TLed::psBlueOff);

    led.setLEDcounter(6);
    QCOMPARE(led.LEDnumber(), 2);
    QCOMPARE(led.LEDHexValue(), 5u);
    for (int n = 1; n <= 6; ++n) {
        led.setLEDnumber(n);
        QCOMPARE(led.LEDon(), false);
        QCOMPARE(led.LEDonColor(), TLed::psRedOn);
        QCOMPARE(led.LEDoffColor(), TLed::psRedOff);
    }
    // The same value again does not light the LEDs, being the last value; another value does.
    led.setLEDHexValue(5);
    QCOMPARE(litLeds(led), 0u);
    led.setLEDHexValue(6);
    QCOMPARE(litLeds(led), 6u);
}

void TestLed::hexValue()
{
    Row placed(24, QSize(480, 10));
    TLed &led = placed.led;
    led.setLEDHexValue(5);
    QCOMPARE(litLeds(led), 5u);

    // Single LEDs switched since keep their state when the same value is written again.
    led.setLEDnumber(2);
    led.setLEDon(true);
    led.setLEDnumber(3);
    led.setLEDon(false);
    led.setLEDHexValue(5);
    QCOMPARE(litLeds(led), 3u);

    led.setLEDcounter(40);
    led.setLEDHexValue(0xFFFFFFFF);
    QCOMPARE(litLeds(led), 0xFFFFFFFFu);
    led.setLEDHexValue(0x80000001);
    QCOMPARE(litLeds(led), 0x80000001u);
}

void TestLed::selection()
{
    Row placed(10, QSize(100, 10));
    TLed &led = placed.led;

    // The initial selection 0 addresses LED 0.
    led.setLEDon(true);
    QCOMPARE(litLeds(led), 1u);

    led.setLEDnumber(3);
    for (int ignored : {0, -1, 11})
        led.setLEDnumber(ignored);
    QCOMPARE(led.LEDnumber(), 3);
    led.setLEDon(true);
    led.setLEDonColor(TLed::psYellowOn);
    led.setLEDoffColor(TLed::psPinkOff);
    const QImage row = paintRow(led);
    QCOMPARE(row.copy(20, 0, 10, 10), plainStretch(TLed::psYellowOn, QSize(10, 10)));
    QCOMPARE(litLeds(led), 5u);

    // A selection left beyond a shrunk row addresses its last LED.
    led.setLEDnumber(10);
    led.setLEDcounter(4);
    QCOMPARE(led.LEDnumber(), 10);
    led.setLEDon(true);
    QCOMPARE(litLeds(led), 8u);
}

// Without LEDs there is nothing to address or draw, and the size is frozen; the row recovers.
void TestLed::noLeds()
{
    ShownRow shown(3, QSize(30, 10));
    TLed &led = shown.led;
    led.setLEDcounter(0);
    QCOMPARE(led.LEDcounter(), 0);
    QCOMPARE(led.size(), QSize(30, 10));

    led.setLEDnumber(1);
    led.setLEDon(true);
    led.setLEDonColor(TLed::psGreenOn);
    led.setLEDoffColor(TLed::psGreenOff);
    QCOMPARE(led.LEDnumber(), 0);
    QCOMPARE(led.LEDon(), false);
    QCOMPARE(led.LEDonColor(), TLed::psRedOn);
    QCOMPARE(led.LEDoffColor(), TLed::psRedOff);
    led.setLEDHexValue(7);

    led.SetBounds(50, 60, 90, 90);
    led.setLEDwidth(200);
    led.setLEDheight(200);
    led.setWidth(5);
    QCOMPARE(led.geometry(), QRect(50, 60, 30, 10));
    QCOMPARE(led.LEDwidth(), 200);
    const QImage row = paintRow(led);
    QCOMPARE(row.pixel(0, 0), Untouched);
    QCOMPARE(row.pixel(29, 9), Untouched);
    shown.led.repaint();

    led.setLEDcounter(3);
    led.setLEDHexValue(2);
    QCOMPARE(litLeds(led), 2u);
    led.setHeight(16);
    QCOMPARE(led.size(), QSize(30, 16));
}

void TestLed::widthAndHeightSettings()
{
    QWidget form;
    TLed led(&form);
    led.setLEDwidth(200);
    led.setLEDheight(20);
    QCOMPARE(led.size(), QSize(200, 20));
    led.SetBounds(0, 0, 150, 12);
    QCOMPARE(led.LEDwidth(), 200);
    QCOMPARE(led.LEDheight(), 20);
    // Writing the last setting again is no change and leaves the size alone.
    led.setLEDwidth(200);
    QCOMPARE(led.width(), 150);
}

QTEST_MAIN(TestLed)
#include "tst_led.moc"
