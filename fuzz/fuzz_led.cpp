// Fuzz target: the LED row on a shown (offscreen) form, under any sequence of property writes,
// placements and paints. A model of the row's documented rules (count, selection, states, looks,
// orientation, the last hex value) says what every property reads and which picture each cell
// shows; a paint is rendered into a small image and the centre of every cell in it must have the
// disc colour of its LED's current look. Sizes are fitted and refused as documented.
//
// Memory and time are bounded by libFuzzer (-rss_limit_mb, -malloc_limit_mb, -timeout: see
// scripts/fuzz). The row itself bounds what a paint costs by what shows, whatever its size, so
// the driver gives it any side a widget takes; KARVEX_FUZZ_LED_SIDE lowers the bound when a run
// should stay among small rows.
#include "FuzzInput.h"
#include <karvex/LED.h>

#include <QApplication>
#include <QImage>
#include <QRegion>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr const char *kTarget = "fuzz_led";
constexpr int kMaxSteps = 48;
constexpr int kDefaultMaxSide = QWIDGETSIZE_MAX;
// The rendered window onto the row; the form the row sits on.
constexpr int kShot = 96;
constexpr QSize kFormSize(320, 200);

QWidget *g_form = nullptr;
int g_maxSide = kDefaultMaxSide;

void require(bool ok, const char *what)
{
    if (!ok)
        fuzzViolation(kTarget, what);
}

// Disc colour of each look, by ordinal.
constexpr QRgb kDisc[TLed::LookCount] = {
    qRgb(0, 0, 0),     qRgb(255, 255, 255), qRgb(0, 0, 128),   qRgb(0, 0, 255),   qRgb(0, 128, 0),
    qRgb(0, 255, 0),   qRgb(0, 128, 128),   qRgb(0, 255, 255), qRgb(128, 0, 128), qRgb(255, 0, 255),
    qRgb(128, 128, 0), qRgb(255, 255, 0),   qRgb(128, 0, 0),   qRgb(255, 0, 0)};

constexpr int kRedOff = 12;
constexpr int kRedOn = 13;

struct Item
{
    bool on = false;
    int onLook = kRedOn;
    int offLook = kRedOff;
};

// The row as its rules describe it.
struct Model
{
    std::vector<Item> items = std::vector<Item>(1);
    int selected = 0;
    uint32_t lastHex = 0;
    int orientation = 0;
    int widthSetting = 0;
    int heightSetting = 0;

    int count() const { return int(items.size()); }
    bool horizontal() const { return orientation == 0 || orientation == 2; }
    // The LED the single-LED properties address, or null without LEDs.
    Item *current()
    {
        if (items.empty())
            return nullptr;
        return &items[std::size_t(std::clamp(selected, 1, count()) - 1)];
    }
    // True when the count changed.
    bool setCount(int n)
    {
        if (n == count() || n < 0 || n > 254)
            return false;
        items.assign(std::size_t(n), Item{});
        return true;
    }
    void setHex(uint32_t v)
    {
        if (v == lastHex)
            return;
        lastHex = v;
        for (int i = 0; i < count(); ++i)
            items[std::size_t(i)].on = i < 32 && (v >> i & 1u);
    }
    // The rectangle of LED i in a row of the given size.
    QRect cell(int i, QSize row) const
    {
        const int n = count();
        const int w = horizontal() ? row.width() / n : row.width();
        const int h = horizontal() ? row.height() : row.height() / n;
        switch (orientation) {
        case 0:
            return QRect(i * w, 0, w, h);
        case 2:
            return QRect((n - 1 - i) * w, 0, w, h);
        case 1:
            return QRect(0, i * h, w, h);
        default:
            return QRect(0, (n - 1 - i) * h, w, h);
        }
    }
};

enum class Op : uint8_t {
    Counter,
    Number,
    On,
    OnColor,
    OffColor,
    Oriant,
    Width,
    Height,
    HexValue,
    Bounds,
    Resize,
    Render,
    Visible,
    Count
};

class Session
{
public:
    explicit Session(FuzzInput &in) : m_in(in), m_led(new TLed(g_form)) { m_led->show(); }
    ~Session() { delete m_led; }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void run()
    {
        for (int i = 0; i < kMaxSteps && !m_in.empty(); ++i) {
            step();
            compare();
        }
    }

private:
    int side() { return int(m_in.u32() % uint32_t(g_maxSide + 9)) - 8; }

    void write(const char *property, const QVariant &value)
    {
        require(m_led->setProperty(property, value), "a property write was refused");
    }

    void step()
    {
        const QSize before = m_led->size();
        switch (Op(m_in.byte() % uint8_t(Op::Count))) {
        case Op::Counter: {
            const int n = m_in.anyInt();
            write("LEDcounter", n);
            if (m_model.setCount(n) && n > 0) {
                // The long side is trimmed to a multiple of the count; the other one stays.
                const QSize fitted =
                    m_model.horizontal()
                        ? QSize(before.width() - before.width() % n, before.height())
                        : QSize(before.width(), before.height() - before.height() % n);
                require(m_led->size() == fitted, "a new count did not fit the row to it");
            } else {
                require(m_led->size() == before, "an unchanged count resized the row");
            }
            break;
        }
        case Op::Number: {
            const int n = m_in.anyInt();
            write("LEDnumber", n);
            if (n >= 1 && n <= m_model.count())
                m_model.selected = n;
            break;
        }
        case Op::On: {
            const bool on = m_in.flag();
            write("LEDon", on);
            if (Item *item = m_model.current())
                item->on = on;
            break;
        }
        case Op::OnColor:
        case Op::OffColor: {
            const bool lit = m_in.flag();
            const int look = m_in.byte();
            write(lit ? "LEDonColor" : "LEDoffColor", look);
            if (Item *item = m_model.current(); item && look < TLed::LookCount)
                (lit ? item->onLook : item->offLook) = look;
            break;
        }
        case Op::Oriant: {
            const int orientation = m_in.byte();
            write("LEDoriant", orientation);
            if (orientation <= 3)
                m_model.orientation = orientation;
            break;
        }
        case Op::Width:
        case Op::Height: {
            const bool wide = m_in.flag();
            const int v = side();
            write(wide ? "LEDwidth" : "LEDheight", v);
            int &setting = wide ? m_model.widthSetting : m_model.heightSetting;
            const bool changes = v != setting;
            setting = v;
            QSize expected = before;
            if (changes && m_model.count() > 0)
                (wide ? expected.rwidth() : expected.rheight()) = std::max(v, 0);
            require(m_led->size() == expected, "LEDwidth or LEDheight sized the row otherwise");
            break;
        }
        case Op::HexValue: {
            const uint32_t v = m_in.u32();
            write("LEDHexValue", v);
            m_model.setHex(v);
            break;
        }
        case Op::Bounds: {
            const int left = int8_t(m_in.byte());
            const int top = int8_t(m_in.byte());
            const int w = side();
            const int h = side();
            m_led->SetBounds(left, top, w, h);
            // A row without LEDs refuses every size change.
            const QSize expected =
                m_model.count() > 0 ? QSize(std::max(w, 0), std::max(h, 0)) : before;
            require(m_led->geometry() == QRect(QPoint(left, top), expected),
                    "SetBounds placed the row otherwise");
            break;
        }
        case Op::Resize: {
            const int w = side();
            m_led->resize(std::max(w, 0), std::max(side(), 0));
            break;
        }
        case Op::Render:
            render();
            break;
        case Op::Visible:
            m_led->setVisible(m_in.flag());
            break;
        case Op::Count:
            break;
        }
    }

    // Renders a window of the row and looks at the centre of every cell inside it.
    void render()
    {
        const QSize row = m_led->size();
        const QPoint origin(int(m_in.u32() % uint32_t(std::max(row.width(), 1))),
                            int(m_in.u32() % uint32_t(std::max(row.height(), 1))));
        const QRect window(origin, QSize(kShot, kShot));
        QImage image(window.size(), QImage::Format_RGB32);
        image.fill(qRgb(1, 2, 3));
        m_led->render(&image, QPoint(), QRegion(window));
        if (m_model.count() == 0)
            return;
        for (int i = 0; i < m_model.count(); ++i) {
            const QRect cell = m_model.cell(i, row);
            if (cell.isEmpty())
                return;
            const QPoint centre = cell.topLeft() + QPoint(cell.width() / 2, cell.height() / 2);
            if (!window.contains(centre))
                continue;
            const Item &item = m_model.items[std::size_t(i)];
            const int look = item.on ? item.onLook : item.offLook;
            require(image.pixel(centre - origin) == kDisc[look],
                    "a cell does not show the picture of its LED's look");
        }
    }

    void compare()
    {
        require(m_led->LEDcounter() == m_model.count(), "LEDcounter");
        require(m_led->LEDnumber() == m_model.selected, "LEDnumber");
        const Item none;
        const Item *item = m_model.current();
        const Item &expected = item ? *item : none;
        require(m_led->LEDon() == expected.on, "LEDon of the selected LED");
        require(int(m_led->LEDonColor()) == expected.onLook, "LEDonColor of the selected LED");
        require(int(m_led->LEDoffColor()) == expected.offLook, "LEDoffColor of the selected LED");
        require(int(m_led->LEDoriant()) == m_model.orientation, "LEDoriant");
        require(m_led->LEDHexValue() == m_model.lastHex, "LEDHexValue");
        require(m_led->LEDwidth() == m_model.widthSetting, "LEDwidth");
        require(m_led->LEDheight() == m_model.heightSetting, "LEDheight");
    }

    FuzzInput &m_in;
    TLed *m_led;
    Model m_model;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (const char *side = std::getenv("KARVEX_FUZZ_LED_SIDE"))
        g_maxSide = std::clamp(std::atoi(side), 1, QWIDGETSIZE_MAX);
    // QApplication keeps references to these for its lifetime; libFuzzer's own arguments stay
    // untouched.
    static int argc = 1;
    static char name[] = "fuzz_led";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv);
    g_form = new QWidget;
    g_form->resize(kFormSize);
    g_form->show();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    Session(in).run();
    return 0;
}
