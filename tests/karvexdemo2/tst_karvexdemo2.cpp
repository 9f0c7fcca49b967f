// Demo 2 on the simulated cards: the window as described, counting on card 1, staying idle with
// no card, counting on card 3 alone, and closing with the timer stopped before the card closes.
#include "Demo_2.h"
#include "FakeAppServices.h"
#include "ProgramRun.h"
#include "SimCards.h"
#include "WindowProbes.h"
#include "WindowTable.h"
#include <karvex/Karvex.h>
#include <karvex/LED.h>
#include <karvex/Timer.h>

#include <QPointer>
#include <QTest>

using namespace karvex;

namespace {

// The handles the written values went to, each once, in order.
QList<uint32_t> writeHandles()
{
    QList<uint32_t> handles;
    for (const QSimCall &c : SimCards::calls(QSIM_WRITE_DO32))
        if (!handles.contains(c.args[0]))
            handles << c.args[0];
    return handles;
}

// The handle the library gave for a card number, from the open calls in the log.
uint32_t openedHandle(int cardNumber)
{
    uint32_t handle = 0;
    for (const QSimCall &c : SimCards::calls(QSIM_OPEN_CARD))
        if (c.args[1] == uint32_t(cardNumber - 1) && c.result != 0)
            handle = c.result;
    return handle;
}

} // namespace

using probes::litLeds;
using probes::writtenValues;

class TestKarvexDemo2 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // Every control where the description puts it, with its caption and font.
    void windowTable_data()
    {
        using namespace windowtable;
        addColumns();
        addWindow("Form2", {518, 171}, "Lumo Demo 2 - Karvex", tahoma(11), true);
        // 467 wide as described, trimmed to 24 cells of 19 pixels when the count is applied.
        addControl("Led1", QRect(23, 64, 456, 16));
        addControl("Label1", QRect(47, 8, 409, 34), {"ca. 1 kHz auf dem USB-Modul"}, arialBold(29));
        addControl("Label2", QRect(458, 86, 28, 16), {"Bit 0"}, arialBold(13));
        addControl("Label3", QRect(8, 86, 35, 16), {"Bit 23"}, arialBold(13));
        // 316 wide in the description, which would cut the last letter: the label grows.
        addControl("Label4", QRect(87, 104, 316, 34), {"KARVEX AUF AUSGABE"}, arialBold(29));
    }
    void windowTable()
    {
        SimCards cards;
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        windowtable::checkRow(form.get());
    }

    // The non-visual parts and the row's settings after loading, with no card present.
    void loadedSettings()
    {
        SimCards cards;
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        QCOMPARE(form->Led1->LEDcounter(), 24);
        QCOMPARE(form->Led1->LEDoriant(), TLed::psDegree_180);
        QCOMPARE(form->Led1->LEDnumber(), 0);
        QCOMPARE(form->Timer1->Interval(), 1u);
        QCOMPARE(form->Karvex1->Name(), QStringLiteral("Karvex1"));
        QCOMPARE(form->Karvex1->USBLanguage(), TKarvex::German);
        QCOMPARE(form->Karvex1->USBportconnect(), TKarvex::auto_);
        QVERIFY(form->Karvex1->parent() == form.get() && form->Timer1->parent() == form.get());
    }

    // With card 1 the timer writes 0, 1, 2, ... to it, every port an output, and the row shows
    // the value last written.
    void countsOnCardOne()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        QVERIFY(form->Timer1->Enabled());
        QCOMPARE(SimCards::mask(1), 7u);
        const uint32_t handle = openedHandle(1);
        QVERIFY(handle != 0);
        cards.clearCalls();

        QTRY_VERIFY(writtenValues().size() >= 20);
        form->Timer1->setEnabled(false);
        const QList<uint32_t> written = writtenValues();
        for (int i = 0; i < written.size(); ++i)
            QCOMPARE(written.at(i), uint32_t(i));
        QCOMPARE(writeHandles(), QList<uint32_t>{handle});
        QCOMPARE(Counter, uint32_t(written.size()));
        QCOMPARE(form->Led1->LEDHexValue(), written.last());
        QCOMPARE(litLeds(form->Led1), written.last());
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // Two ticks from a given counter: what they write whole, what the row shows of the second
    // (bits 0 to 23 only) and where the counter ends.
    void ticks_data()
    {
        QTest::addColumn<uint32_t>("start");
        QTest::addColumn<uint32_t>("firstShown");
        QTest::addColumn<uint32_t>("second");
        QTest::addColumn<uint32_t>("shown");
        QTest::addColumn<uint32_t>("next");
        QTest::newRow("first ticks") << 0u << 0u << 1u << 1u << 2u;
        QTest::newRow("bit 24 alone") << 0xFFFFFFu << 0xFFFFFFu << 0x1000000u << 0u << 0x1000001u;
        QTest::newRow("upper bits with lower ones")
            << 0xA5123455u << 0x123455u << 0xA5123456u << 0x123456u << 0xA5123457u;
        QTest::newRow("wraps to 0") << 0xFFFFFFFFu << 0xFFFFFFu << 0u << 0u << 1u;
    }
    void ticks()
    {
        QFETCH(uint32_t, start);
        QFETCH(uint32_t, firstShown);
        QFETCH(uint32_t, second);
        QFETCH(uint32_t, shown);
        QFETCH(uint32_t, next);
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        form->Timer1->setEnabled(false); // the ticks of this test are the two below
        cards.clearCalls();
        Counter = start;
        form->Timer1Timer(form->Timer1);
        QCOMPARE(litLeds(form->Led1), firstShown);
        form->Timer1Timer(form->Timer1);
        QCOMPARE(writtenValues(), QList<uint32_t>({start, second}));
        QCOMPARE(SimCards::latch(1), second);
        QCOMPARE(litLeds(form->Led1), shown);
        QCOMPARE(Counter, next);
    }

    // No card: no box, the timer stays off, nothing is written, the row stays dark; closing still
    // switches the component inactive and leaves nothing open.
    void idleWithoutCard()
    {
        SimCards cards;
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTest::qWait(30);
        QVERIFY(!form->Timer1->Enabled());
        QVERIFY(!form->Karvex1->USBportactive());
        QVERIFY(writtenValues().isEmpty());
        QCOMPARE(litLeds(form->Led1), 0u);
        QVERIFY(app.fake.boxes.isEmpty());
        form.reset();
        QCOMPARE(SimCards::openHandles(), 0u);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // The search finds card 3 alone and makes it current; the counter reaches card 3.
    void countsOnCardThreeAlone()
    {
        SimCards cards;
        cards.attach(3);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        QCOMPARE(form->Karvex1->USBportAddr(), 3);
        QVERIFY(form->Timer1->Enabled());
        QCOMPARE(SimCards::mask(3), 7u);
        const uint32_t handle = openedHandle(3);
        cards.clearCalls();
        QTRY_VERIFY(writtenValues().size() >= 5);
        form->Timer1->setEnabled(false);
        QCOMPARE(writeHandles(), QList<uint32_t>{handle});
        QCOMPARE(writtenValues().mid(0, 3), QList<uint32_t>({0, 1, 2}));
        QCOMPARE(SimCards::latch(3), writtenValues().last());
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // Closing: the destroy handler stops the timer while the card is still open, then switches
    // the component inactive; then the component goes with the window, and no card stays open.
    void closingStopsTheTimerFirst()
    {
        SimCards cards;
        cards.attach(1).attach(2);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        QTRY_VERIFY(writtenValues().size() > 5);
        QStringList seen;
        QPointer<TKarvex> component = form->Karvex1;
        connect(form->Timer1, &TTimer::EnabledChanged, this, [&](bool enabled) {
            seen << QStringLiteral("timer %1, card %2, handles %3")
                        .arg(enabled ? "on" : "off")
                        .arg(component->USBportactive() ? "open" : "closed")
                        .arg(SimCards::openHandles());
        });
        form.reset();
        QCOMPARE(seen, QStringList{"timer off, card open, handles 2"});
        QVERIFY(component.isNull());
        QCOMPARE(SimCards::openHandles(), 0u);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // The program as main starts it, with a card that fails its check: the component's box
    // comes while the window is created, before it is shown; the window opens idle and closing
    // it ends the run.
    void startUpReportsBeforeShowing()
    {
        SimCards cards;
        cards.attach(1).stuckLow(1, 0x10);
        FakeAppScope app;
        QStringList seen;
        app.fake.onBox = [&](const FakeBox &box, int) {
            seen << QStringLiteral("box %1, window %2")
                        .arg(box.flags, 0, 16)
                        .arg(Form2 && !Form2->isVisible() ? "hidden" : "?");
        };
        const int status = runProgramWhileShown("karvexdemo2", ProgramTitle, Form2, [&] {
            seen << QStringLiteral("%1 %2, timer %3")
                        .arg(QApplication::applicationDisplayName(),
                             Form2->isVisible() ? "shown" : "hidden",
                             Form2->Timer1->Enabled() ? "on" : "off");
        });
        QCOMPARE(status, 0);
        QCOMPARE(seen,
                 QStringList({"box 30, window hidden", "Lumo Demo 2 - Karvex shown, timer off"}));
        QCOMPARE(Form2, nullptr);
        QVERIFY(writtenValues().contains(0xFFFFFFu)); // the check wrote, the counter never did
        QCOMPARE(writtenValues().size(), 1);
        QCOMPARE(SimCards::openHandles(), 0u);
    }
};

QTEST_MAIN(TestKarvexDemo2)
#include "tst_karvexdemo2.moc"
