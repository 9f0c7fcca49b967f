// One paint of a 24-LED row with 19 x 19 cells: reading and decoding both pictures of every LED
// on each paint, against the row as built (pictures decoded once and kept at the cell size).
// Then the whole repaint of a row shown on a form, as a program's timer causes it, both ways the
// row can reach the screen; and the paint of a cell far larger than what shows of it.
#include "LEDMeasurement.h"
#include <karvex/LED.h>

#include <QApplication>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int Count = 24;
constexpr uint Value = 0xA5C3F0;
const QSize RowSize(Count * 19, 19);

void placeRow(TLed &led)
{
    led.SetBounds(0, 0, RowSize.width(), RowSize.height());
    led.setLEDcounter(Count);
    led.setLEDoriant(TLed::psDegree_180);
    led.setLEDHexValue(Value);
}

QImage surface()
{
    QImage image(RowSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::lightGray);
    return image;
}

void BM_DecodeEveryPaint(benchmark::State &state)
{
    QImage image = surface();
    const TLed::TpsOrientation orientation = TLed::psDegree_180;
    const QSize cell = TLed::CellSize(orientation, Count, RowSize);
    for (auto _ : state) {
        QPainter canvas(&image);
        for (int i = 0; i < Count; ++i) {
            const QImage on(TLed::PictureResource(TLed::psRedOn));
            const QImage off(TLed::PictureResource(TLed::psRedOff));
            const bool lit = Value >> i & 1u;
            canvas.drawImage(TLed::LedRect(orientation, Count, i, cell), lit ? on : off);
        }
    }
    benchmark::DoNotOptimize(image.constBits());
}
BENCHMARK(BM_DecodeEveryPaint)->Unit(benchmark::kMicrosecond);

void BM_Control(benchmark::State &state)
{
    QWidget form;
    TLed led(&form);
    placeRow(led);
    QImage image = surface();
    for (auto _ : state) {
        QPainter canvas(&image);
        led.Paint(canvas);
    }
    benchmark::DoNotOptimize(image.constBits());
}
BENCHMARK(BM_Control)->Unit(benchmark::kMicrosecond);

// Argument 0: the row paints its own picture and the screen takes it up once a frame (the
// event loop runs now and then, as between a program's ticks); 1: each repaint goes to the
// screen on the spot.
void BM_RepaintOnForm(benchmark::State &state)
{
    QWidget form;
    form.resize(500, 60);
    TLed *led = new TLed(&form);
    placeRow(*led);
    if (state.range(0) == 1)
        karvex::setScreenUpdates(*led, karvex::ScreenUpdates::EveryPaint);
    form.show();
    QCoreApplication::processEvents();
    int repaints = 0;
    for (auto _ : state) {
        led->setLEDHexValue(Value); // an unchanged value: repaint only
        if (++repaints % 16 == 0)
            QCoreApplication::processEvents();
    }
    state.SetLabel(state.range(0) == 1 ? "every paint to the screen" : "once a frame");
}
BENCHMARK(BM_RepaintOnForm)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One LED as wide as a widget can be, painted onto a canvas that shows 600 x 32 pixels of it.
void BM_LargeCell(benchmark::State &state)
{
    QWidget form;
    TLed led(&form);
    led.setLEDwidth(QWIDGETSIZE_MAX);
    QImage image(600, 32, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter canvas(&image);
        led.Paint(canvas);
    }
    benchmark::DoNotOptimize(image.constBits());
}
BENCHMARK(BM_LargeCell)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
