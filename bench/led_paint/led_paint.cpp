// One paint of a 24-LED row with 19 x 19 cells: reading and decoding both pictures of every LED
// on each paint, against the row as built (pictures decoded once and kept at the cell size).
// The last case is the whole repaint of a row shown on a form, as a program's timer causes it.
#include "LED.h"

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

void BM_RepaintOnForm(benchmark::State &state)
{
    QWidget form;
    form.resize(500, 60);
    TLed *led = new TLed(&form);
    placeRow(*led);
    form.show();
    QCoreApplication::processEvents();
    for (auto _ : state)
        led->setLEDHexValue(Value); // an unchanged value: repaint only
}
BENCHMARK(BM_RepaintOnForm)->Unit(benchmark::kMicrosecond);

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
