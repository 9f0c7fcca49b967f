// The test bench window on the simulated cards: the window as described, opening and closing,
// the common and per-port directions, reading and writing, the self-test, the counter, and
// closing while the component is busy, while a self-test runs and while ticks come in.
#include "FakeAppServices.h"
#include "ProgramRun.h"
#include "SimCards.h"
#include "Test_KARVEX.h"
#include "WindowProbes.h"
#include "WindowTable.h"
#include <karvex/Button.h>
#include <karvex/HexEdit.h>
#include <karvex/Karvex.h>
#include <karvex/LED.h>
#include <karvex/Panel.h>
#include <karvex/RadioGroup.h>
#include <karvex/Timer.h>
#include <karvex/WindowColours.h>

#include <QPointer>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>

using namespace karvex;

using Indexes = QList<int>;
using Values = QList<uint32_t>;

using probes::boxHeads;
using probes::litLeds;
using probes::writtenValues;

namespace {

// A click on one item of a group, as the mouse gives it.
void clickItem(TRadioGroup *group, int index)
{
    QRadioButton *button = group->Button(index);
    QVERIFY(button);
    button->click();
}

// The item a group shows checked, -1 for none; -2 when that disagrees with its ItemIndex.
int shownItem(const TRadioGroup *group)
{
    int shown = -1;
    for (int i = 0; i < group->Items().size(); ++i)
        if (group->Button(i)->isChecked())
            shown = shown == -1 ? i : -2;
    return shown == group->ItemIndex() ? shown : -2;
}

// One window, made once the test has stated its cards.
struct Bench
{
    Bench() : form(createForm<TForm2>()) {}

    TForm2 *operator->() const { return form.get(); }

    // What the three port groups show, port 0 first.
    Indexes portGroups() const
    {
        return {shownItem(form->RadioGroup_Port0), shownItem(form->RadioGroup_Port1),
                shownItem(form->RadioGroup_Port2)};
    }
    bool panelOpen() const
    {
        const bool green = form->Panel1->Color() == clGreen &&
                           form->Panel1->Caption() == QStringLiteral("Karte offen");
        const bool red = form->Panel1->Color() == clRed &&
                         form->Panel1->Caption() == QStringLiteral("Karte geschlossen");
        if (green == red)
            qWarning("the panel shows neither look");
        return green;
    }
    // Opens the card through the window and chooses a common direction (0 INPUT, 1 OUTPUT,
    // 2 USER).
    void openWith(int commonItem)
    {
        form->Button1->click();
        QVERIFY(CardComponent->USBportactive());
        clickItem(form->RadioGroup_Portfestlegung, commonItem);
    }

    FormPtr<TForm2> form;
};

// What a test does to the window before it looks.
using BenchAction = std::function<void(Bench &)>;

} // namespace

Q_DECLARE_METATYPE(BenchAction)

class TestKarvexTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // Every control where the description puts it, with its caption or items and its font.
    void windowTable_data()
    {
        using namespace windowtable;
        addColumns();
        addWindow("Form2", {504, 449}, "ZORU-VER24 Kompoenten - Test", tahoma(11), true);
        // 475 wide as described, trimmed to 24 cells of 19 pixels when the count is applied.
        addControl("Led1", QRect(16, 366, 456, 19));
        addControl("Label1", QRect(458, 391, 23, 14), {"Bit 0"}, arialBold(11));
        addControl("Label2", QRect(392, 391, 23, 14), {"Bit 3"}, arialBold(11));
        addControl("Label3", QRect(16, 391, 29, 14), {"Bit 23"}, arialBold(11));
        addControl("Label4", QRect(376, 306, 55, 24), {"1 kHz"}, arialBold(21));
        addControl("Panel1", QRect(8, 299, 305, 41), {"Karte geschlossen"}, arialBold(16));
        addControl("RadioGroup1", QRect(8, 8, 201, 105),
                   {" QUSB-Karten TTL-24 ", "Karte 1", "Karte 2", "Karte 3", "Karte 4", "Karte 5",
                    "Karte 6", "Karte 7", "Karte 8"},
                   arialBold(13), 2);
        addControl("Button1", QRect(338, 16, 153, 25), {"Karte- Öffnen"}, arialBold(15));
        addControl("Button2", QRect(338, 47, 153, 25), {"Karte- Schließen"}, arialBold(15));
        addControl("Button3", QRect(338, 78, 153, 25), {"Komponenten Test"}, arialBold(15));
        addControl("Button4", QRect(338, 109, 153, 25), {"PORT READ"}, arialBold(15));
        addControl("HexEdit1", QRect(338, 171, 153, 37), {""}, arialBold(24));
        addControl("Button5", QRect(338, 140, 153, 25), {"PORT WRITE"}, arialBold(15));
        addControl("RadioGroup2", QRect(215, 8, 98, 105), {" Funktion ", "USER", "AUTO"},
                   arialBold(15), 1);
        addControl("RadioGroup_Portfestlegung", QRect(8, 113, 305, 46),
                   {" Gemeinsame Portfestlegung ", "INPUT", "OUTPUT", "USER"}, arialBold(15), 3);
        addControl("Button6", QRect(338, 214, 153, 35), {"Zähler aktivieren"}, arialBold(13));
        addControl("Button8", QRect(338, 255, 153, 35), {"Zähler stop"}, arialBold(13));
        addControl("RadioGroup_Port0", QRect(8, 157, 305, 43),
                   {" Port 0", "INPUT (Bit 00-07)", "OUTPUT (Bit 00-07)"}, arialBold(13), 2);
        addControl("RadioGroup_Port1", QRect(8, 201, 305, 43),
                   {" Port 1 ", "INPUT (Bit 08-15)", "OUTPUT (Bit 08-15)"}, arialBold(13), 2);
        addControl("RadioGroup_Port2", QRect(8, 250, 305, 43),
                   {" Port 2 ", "INPUT (Bit 16-23)", "OUTPUT (Bit 16-23)"}, arialBold(13), 2);
    }
    void windowTable()
    {
        SimCards cards;
        FakeAppScope app;
        Bench bench;
        windowtable::checkRow(bench.form.get());
    }

    // The hex field shows six digits whole, without leaving the window or covering a neighbour.
    void hexFieldShowsSixDigits_data() { windowtable::addSixDigitTexts(); }
    void hexFieldShowsSixDigits()
    {
        QFETCH(QString, text);
        SimCards cards;
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        windowtable::checkHexFieldsShow(form.get(), text);
    }

    // Start-up with no card: the controls in the description's order, the component made last
    // without a library call, and the initial choices agreeing with it; nothing left behind
    // once the window has gone without a close request.
    void startUp()
    {
        SimCards cards;
        FakeAppScope app;
        auto bench = std::make_unique<Bench>();
        TForm2 *form = bench->form.get();
        QStringList order;
        for (QObject *child : form->children())
            if (!child->objectName().isEmpty() || child == CardComponent)
                order << (child == CardComponent ? "CardComponent" : child->objectName());
        QCOMPARE(order, QStringList({"Led1",
                                     "Label1",
                                     "Label2",
                                     "Label3",
                                     "Label4",
                                     "Panel1",
                                     "RadioGroup1",
                                     "Button1",
                                     "Button2",
                                     "Button3",
                                     "Button4",
                                     "HexEdit1",
                                     "Button5",
                                     "RadioGroup2",
                                     "RadioGroup_Portfestlegung",
                                     "Button6",
                                     "Button8",
                                     "RadioGroup_Port0",
                                     "RadioGroup_Port1",
                                     "RadioGroup_Port2",
                                     "Timer1",
                                     "CardComponent"}));
        QCOMPARE(CardComponent->Name(), QString());
        QCOMPARE(CardComponent->USBLanguage(), TKarvex::German);
        QCOMPARE(CardComponent->USBportconnect(), TKarvex::auto_);
        QCOMPARE(CardComponent->USBportAddr(), 1);
        QCOMPARE(QSimCallCount(), 0u);
        QVERIFY(app.fake.events.isEmpty());

        QCOMPARE(shownItem(form->RadioGroup1), 0);
        QCOMPARE(shownItem(form->RadioGroup2), 1);
        QCOMPARE(shownItem(form->RadioGroup_Portfestlegung), 0);
        QCOMPARE(bench->portGroups(), Indexes({-1, -1, -1}));
        QVERIFY(!bench->panelOpen());
        QCOMPARE(form->HexEdit1->text(), QString());
        QCOMPARE(form->HexEdit1->MaxLength(), 6);
        QCOMPARE(form->HexEdit1->Hexvalue(), 0);
        QCOMPARE(litLeds(form->Led1), 0u);
        QVERIFY(!form->Timer1->Enabled());
        QCOMPARE(form->Timer1->Interval(), 1u);

        bench.reset();
        QVERIFY(!CardComponent);
    }

    // Opening: the card found becomes the chosen card, the panel turns green and every port
    // group shows INPUT; a failed open leaves the window as it was.
    void openCard_data()
    {
        QTest::addColumn<Indexes>("attached");
        QTest::addColumn<int>("stuckCard");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<int>("shownCard"); // item of RadioGroup1 afterwards
        QTest::addColumn<int>("current");   // USBportAddr afterwards
        QTest::addColumn<Indexes>("portGroups");
        QTest::addColumn<Values>("boxFlags");
        const Indexes inputs{0, 0, 0};
        const Indexes none{-1, -1, -1};
        QTest::newRow("only card 5") << Indexes{5} << 0 << true << 4 << 5 << inputs << Values{};
        QTest::newRow("cards 2 and 7: the lower one")
            << Indexes{2, 7} << 0 << true << 1 << 2 << inputs << Values{};
        QTest::newRow("no card") << Indexes{} << 0 << false << 0 << 1 << none << Values{};
        QTest::newRow("card 3 fails its check")
            << Indexes{3} << 3 << false << 0 << 3 << none << Values{karvex::BoxFlag::IconWarning};
    }
    void openCard()
    {
        QFETCH(Indexes, attached);
        QFETCH(int, stuckCard);
        QFETCH(bool, opens);
        QFETCH(int, shownCard);
        QFETCH(int, current);
        QFETCH(Indexes, portGroups);
        QFETCH(Values, boxFlags);
        SimCards cards;
        for (int card : attached)
            cards.attach(card);
        if (stuckCard)
            cards.stuckLow(stuckCard, 0x800000);
        FakeAppScope app;
        Bench bench;
        bench->Button1->click();
        QCOMPARE(bench.panelOpen(), opens);
        QCOMPARE(shownItem(bench->RadioGroup1), shownCard);
        QCOMPARE(CardComponent->USBportAddr(), current);
        QCOMPARE(bench.portGroups(), portGroups);
        QCOMPARE(app.fake.boxFlags(), boxFlags);
    }

    // The common group sets all three ports and shows it in the port groups; USER hands each
    // port to its own group.
    void commonAndPortDirections()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        bench.openWith(1); // OUTPUT
        QCOMPARE(bench.portGroups(), Indexes({1, 1, 1}));
        QCOMPARE(SimCards::mask(1), 7u);
        QCOMPARE(CardComponent->USBPortAllCMD(), TKarvex::qoutput);

        cards.clearCalls();
        clickItem(bench->RadioGroup_Portfestlegung, 2); // USER
        QCOMPARE(bench.portGroups(), Indexes({1, 1, 1}));
        QCOMPARE(QSimCallCount(), 0u);
        clickItem(bench->RadioGroup_Port1, 0); // "INPUT (Bit 08-15)"
        QCOMPARE(SimCards::mask(1), 5u);
        QCOMPARE(bench.portGroups(), Indexes({1, 0, 1}));

        clickItem(bench->RadioGroup_Portfestlegung, 0); // INPUT
        QCOMPARE(SimCards::mask(1), 0u);
        QCOMPARE(bench.portGroups(), Indexes({0, 0, 0}));
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // Outside USER a port group only changes its own selection; with no card open, a choice
    // under USER is kept by the group and ignored by the component.
    void portGroupsThatDoNotReachTheCard()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        {
            Bench bench;
            bench.openWith(1); // OUTPUT
            cards.clearCalls();
            clickItem(bench->RadioGroup_Port0, 0); // "INPUT (Bit 00-07)"
            QCOMPARE(bench.portGroups(), Indexes({0, 1, 1}));
            QCOMPARE(SimCards::mask(1), 7u);
            QCOMPARE(QSimCallCount(), 0u);
        }
        Bench bench;
        cards.clearCalls();
        clickItem(bench->RadioGroup_Portfestlegung, 2); // USER, no card open
        clickItem(bench->RadioGroup_Port2, 1);
        QCOMPARE(bench.portGroups(), Indexes({-1, -1, 1}));
        QCOMPARE(QSimCallCount(), 0u);
    }

    // Three ticks after "Zähler aktivieren": the counter reaches the card only while the
    // current card is open with OUTPUT chosen for all ports together.
    void counterTicks_data()
    {
        QTest::addColumn<BenchAction>("setUp");
        QTest::addColumn<Values>("written");
        QTest::addColumn<uint32_t>("lit");
        const auto openWith = [](int commonItem) {
            return BenchAction([commonItem](Bench &bench) { bench.openWith(commonItem); });
        };
        QTest::newRow("OUTPUT chosen") << openWith(1) << Values{1, 2, 3} << 3u;
        QTest::newRow("INPUT chosen") << openWith(0) << Values{} << 0u;
        QTest::newRow("outputs port by port") << BenchAction([](Bench &bench) {
            bench.openWith(2); // USER
            clickItem(bench->RadioGroup_Port0, 1);
            clickItem(bench->RadioGroup_Port1, 1);
            clickItem(bench->RadioGroup_Port2, 1);
            QCOMPARE(SimCards::mask(1), 7u);
        }) << Values{} << 0u;
        QTest::newRow("closed after OUTPUT") << BenchAction([](Bench &bench) {
            bench.openWith(1);
            bench->Button2->click();
        }) << Values{} << 0u;
        QTest::newRow("no card open")
            << BenchAction([](Bench &bench) { clickItem(bench->RadioGroup_Portfestlegung, 1); })
            << Values{} << 0u;
    }
    void counterTicks()
    {
        QFETCH(BenchAction, setUp);
        QFETCH(Values, written);
        QFETCH(uint32_t, lit);
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        setUp(bench);
        Counter = 77;
        bench->Button6->click();
        QVERIFY(bench->Timer1->Enabled());
        bench->Timer1->setEnabled(false); // the ticks of this test are the three below
        cards.clearCalls();
        for (int i = 0; i < 3; ++i)
            bench->Timer1Timer(bench->Timer1);
        QCOMPARE(Counter, 3u);
        QCOMPARE(writtenValues(), written);
        QCOMPARE(litLeds(bench->Led1), lit);
    }

    // The timer drives the counter: "Zähler stop" keeps the count, "Zähler aktivieren" starts
    // again at 1.
    void counterStopAndRestart()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        bench.openWith(1);
        cards.clearCalls();
        bench->Button6->click();
        QTRY_VERIFY(writtenValues().size() >= 5);
        bench->Button8->click();
        QVERIFY(!bench->Timer1->Enabled());
        const Values first = writtenValues();
        for (int i = 0; i < first.size(); ++i)
            QCOMPARE(first.at(i), uint32_t(i + 1));
        QCOMPARE(Counter, first.last());
        QCOMPARE(SimCards::latch(1), first.last());

        cards.clearCalls();
        bench->Button6->click();
        QTRY_VERIFY(!writtenValues().isEmpty());
        bench->Button8->click();
        QCOMPARE(writtenValues().first(), 1u);
    }

    // "PORT READ": the field shows the value in at least six upper-case digits, the LED row its
    // low 24 bits; two reads of the card.
    void portRead_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<uint32_t>("levels");
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint32_t>("lit");
        QTest::addColumn<int>("reads");
        QTest::newRow("no card open") << false << 0x5Au << "000000" << 0u << 0;
        QTest::newRow("0x5A") << true << 0x5Au << "00005A" << 0x5Au << 2;
        QTest::newRow("all high") << true << 0xFFFFFFu << "FFFFFF" << 0xFFFFFFu << 2;
        QTest::newRow("bits above 23") << true << 0xAB00005Au << "AB00005A" << 0x5Au << 2;
    }
    void portRead()
    {
        QFETCH(bool, open);
        QFETCH(uint32_t, levels);
        QFETCH(QString, text);
        QFETCH(uint32_t, lit);
        QFETCH(int, reads);
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        if (open)
            bench.openWith(0);
        cards.inputs(1, levels).clearCalls();
        bench->Button4->click();
        QCOMPARE(bench->HexEdit1->text(), text);
        QCOMPARE(litLeds(bench->Led1), lit);
        QCOMPARE(SimCards::calls(QSIM_READ_DI32).size(), reads);
    }

    // "PORT WRITE" commits the field first; the LED row shows the field's value even when the
    // card takes nothing.
    void portWrite_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<Values>("written");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<uint32_t>("lit");
        QTest::addColumn<uint32_t>("latch"); // what card 1 drives afterwards
        QTest::newRow("empty field") << true << "" << Values{0} << "000000" << 0u << 0u;
        QTest::newRow("1f") << true << "1f" << Values{0x1F} << "00001F" << 0x1Fu << 0x1Fu;
        QTest::newRow("no card open") << false << "a5" << Values{} << "0000A5" << 0xA5u << 0u;
    }
    void portWrite()
    {
        QFETCH(bool, open);
        QFETCH(QString, typed);
        QFETCH(Values, written);
        QFETCH(QString, shown);
        QFETCH(uint32_t, lit);
        QFETCH(uint32_t, latch);
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        if (open)
            bench.openWith(1);
        cards.clearCalls();
        bench->HexEdit1->setText(typed);
        bench->Button5->click();
        QCOMPARE(writtenValues(), written);
        QCOMPARE(bench->HexEdit1->text(), shown);
        QCOMPARE(litLeds(bench->Led1), lit);
        QCOMPARE(SimCards::latch(1), latch);
    }

    // "Karte- Schließen" closes the card, clears the port groups and turns the panel red.
    void closeCard()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        bench.openWith(1);
        bench->Button2->click();
        QVERIFY(!bench.panelOpen());
        QCOMPARE(bench.portGroups(), Indexes({-1, -1, -1}));
        QCOMPARE(SimCards::openHandles(), 0u);
    }

    // "Karte- Öffnen" on the open card closes it again (with a message in USER mode): the panel
    // turns red, as PORT READ then confirms, while the card choice and the port groups stay.
    void secondOpenShowsTheCardClosed_data()
    {
        QTest::addColumn<int>("modeItem"); // of RadioGroup2: 0 USER, 1 AUTO
        QTest::addColumn<int>("cardItem"); // of RadioGroup1, chosen or found
        QTest::addColumn<Values>("boxFlags");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("USER, card 2")
            << 0 << 1 << Values{karvex::BoxFlag::IconInformation}
            << QStringList{"System konnte die USB - Karte : 2 nicht starten."};
        QTest::newRow("AUTO, cards 1 and 2") << 1 << 0 << Values{} << QStringList{};
    }
    void secondOpenShowsTheCardClosed()
    {
        QFETCH(int, modeItem);
        QFETCH(int, cardItem);
        QFETCH(Values, boxFlags);
        QFETCH(QStringList, boxes);
        SimCards cards;
        cards.attach(1).attach(2);
        FakeAppScope app;
        Bench bench;
        clickItem(bench->RadioGroup2, modeItem);
        clickItem(bench->RadioGroup1, cardItem);
        bench.openWith(1); // OUTPUT
        QVERIFY(bench.panelOpen());
        QCOMPARE(shownItem(bench->RadioGroup1), cardItem);

        bench->Button1->click();
        QCOMPARE(app.fake.boxFlags(), boxFlags);
        QCOMPARE(boxHeads(app.fake), boxes);
        QCOMPARE(SimCards::openHandles(), 0u);
        QVERIFY(!bench.panelOpen());
        QCOMPARE(shownItem(bench->RadioGroup1), cardItem);
        QCOMPARE(bench.portGroups(), Indexes({1, 1, 1}));
        bench->Button4->click();
        QCOMPARE(bench->HexEdit1->text(), QStringLiteral("000000"));
    }

    // Choosing a card number makes it current and shows whether that card is open.
    void cardChoiceShowsState()
    {
        SimCards cards;
        cards.attach(1).attach(3);
        FakeAppScope app;
        Bench bench;
        bench->Button1->click(); // AUTO: finds 3, then 1
        QStringList seen;
        for (int item : {2, 1, 0, 7}) {
            clickItem(bench->RadioGroup1, item);
            seen << QStringLiteral("%1 %2")
                        .arg(CardComponent->USBportAddr())
                        .arg(bench.panelOpen() ? "open" : "closed");
        }
        QCOMPARE(seen, QStringList({"3 open", "2 closed", "1 open", "8 closed"}));
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // A complete self-test leaves the card's ports outputs while the port groups keep what they
    // showed; a second press while it runs starts nothing and says so once. Afterwards the
    // counter reaches the card.
    void selfTest()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        bench.openWith(0);
        app.fake.onBox = [&](const FakeBox &, int number) {
            if (number == 0)
                bench->Button3->click();
        };
        bench->Button3->click();
        QCOMPARE(app.fake.boxFlags(), Values(4, karvex::BoxFlag::IconInformation));
        QCOMPARE(app.fake.messages, QStringList{"Test läuft noch !!!!."});
        QCOMPARE(SimCards::mask(1), 7u);
        QCOMPARE(CardComponent->USBPortAllCMD(), TKarvex::qoutput);
        QCOMPARE(bench.portGroups(), Indexes({0, 0, 0}));

        cards.clearCalls();
        bench->Button6->click();
        bench->Timer1->setEnabled(false);
        bench->Timer1Timer(bench->Timer1);
        QCOMPARE(writtenValues(), Values{1});
    }

    // The self-test on a card that is not open: the component's warning, nothing from the window.
    void selfTestWithoutCard()
    {
        SimCards cards;
        FakeAppScope app;
        Bench bench;
        bench->Button3->click();
        QCOMPARE(app.fake.boxFlags(), Values{karvex::BoxFlag::IconWarning});
        QVERIFY(app.fake.messages.isEmpty());
        QVERIFY(!CardComponent->USBportTest());
    }

    // A close request while "Karte- Öffnen" shows its box is refused with the busy message; a
    // second request once the open has ended closes the window and frees the component.
    void closeWhileOpening()
    {
        SimCards cards; // no card: user mode reports it in a box
        FakeAppScope app;
        Bench bench;
        bench->show();
        QSignalSpy closed(bench.form.get(), &TForm::closed);
        clickItem(bench->RadioGroup2, 0);
        bool refused = false;
        app.fake.onBox = [&](const FakeBox &, int number) {
            if (number == 0)
                refused = !bench->close();
        };
        bench->Button1->click();
        QVERIFY(refused);
        QCOMPARE(app.fake.boxFlags(),
                 Values({karvex::BoxFlag::IconInformation, karvex::BoxFlag::IconWarning}));
        QVERIFY(app.fake.boxes.at(1).text.startsWith(QStringLiteral("Bitte warten")));
        QVERIFY(bench->isVisible());
        QCOMPARE(closed.size(), 0);
        QVERIFY(CardComponent && !CardComponent->USBprocess());

        QPointer<TKarvex> component = CardComponent.data();
        QVERIFY(bench->close());
        QCOMPARE(closed.size(), 1);
        QVERIFY(!bench->isVisible());
        QVERIFY(!component && !CardComponent);
        QCOMPARE(app.fake.boxes.size(), 2);
    }

    // A close request in a pause of the self-test keeps the window and the component until the
    // test has run to its end; then the window closes by itself.
    void closeDuringSelfTest()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        Bench bench;
        bench.openWith(0);
        bench->show();
        QSignalSpy closed(bench.form.get(), &TForm::closed);
        QPointer<TKarvex> component = CardComponent.data();
        QStringList seen;
        app.fake.onProcess = [&](int round) {
            if (round != 40)
                return;
            seen << QStringLiteral("close %1, test %2")
                        .arg(bench->close() ? "accepted" : "refused")
                        .arg(component && component->USBportTest() ? "running" : "gone");
        };
        app.fake.onBox = [&](const FakeBox &, int number) {
            if (number == 3)
                seen << QStringLiteral("last box, window %1")
                            .arg(bench->isVisible() && component ? "open" : "closed");
        };
        bench->Button3->click();
        QCOMPARE(seen, QStringList({"close refused, test running", "last box, window open"}));
        QCOMPARE(app.fake.boxFlags(), Values(4, karvex::BoxFlag::IconInformation));
        QCOMPARE(closed.size(), 1);
        QVERIFY(!bench->isVisible());
        QVERIFY(!component && !CardComponent);
        QCOMPARE(SimCards::openHandles(), 0u);
    }

    // Closing stops the counter first; ticks and clicks that come while the component closes its
    // cards, or after it has gone, touch neither the component nor the card.
    void ticksWhileFreeing()
    {
        SimCards cards;
        cards.attach(1).attach(2);
        FakeAppScope app;
        Bench bench;
        bench.openWith(1);
        bench->Button6->click();
        bench->Timer1->setEnabled(false);
        bench->Timer1Timer(bench->Timer1);
        QCOMPARE(writtenValues().last(), 1u);
        bench->Button6->click();
        cards.clearCalls();

        int rounds = 0;
        app.fake.onProcess = [&](int) {
            ++rounds;
            QVERIFY(!bench->Timer1->Enabled());
            bench->Timer1Timer(bench->Timer1);
            bench->Button4->click();
            bench->Button1->click();
        };
        QVERIFY(bench->close());
        QCOMPARE(rounds, 8);
        QVERIFY(!CardComponent);
        bench->Timer1Timer(bench->Timer1);
        QCOMPARE(Counter, 9u);
        QVERIFY(writtenValues().isEmpty());
        QVERIFY(SimCards::calls(QSIM_OPEN_CARD).isEmpty());
        QCOMPARE(SimCards::openHandles(), 0u);
    }

    // The program as main starts it: the title, the window shown once it is made, and closing
    // it ends the run with the component gone and every card closed.
    void programRun()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        QStringList seen;
        const int status = runProgramWhileShown("karvextest", ProgramTitle, Form2, [&] {
            seen << (Form2->isVisible() ? "shown" : "hidden")
                 << QApplication::applicationDisplayName();
            Form2->Button1->click();
            seen << (CardComponent && CardComponent->USBportactive() ? "card open" : "no card");
        });
        QCOMPARE(status, 0);
        QCOMPARE(seen, QStringList({"shown", "ZORU-VER24 Test", "card open"}));
        QCOMPARE(Form2, nullptr);
        QVERIFY(!CardComponent);
        QCOMPARE(SimCards::openHandles(), 0u);
    }
};

QTEST_MAIN(TestKarvexTest)
#include "tst_karvextest.moc"
