// Demo 1 on the simulated cards: the window as described, its start-up state, opening and
// closing in both modes, the card choice, directions, reading, writing, the self-test, and
// closing the window (also in the middle of a self-test).
#include "Demo_1.h"
#include "FakeAppServices.h"
#include "ProgramRun.h"
#include "SimCards.h"
#include "WindowProbes.h"
#include "WindowTable.h"
#include <karvex/Button.h>
#include <karvex/HexEdit.h>
#include <karvex/Karvex.h>
#include <karvex/LED.h>
#include <karvex/Panel.h>
#include <karvex/RadioGroup.h>
#include <karvex/WindowColours.h>

#include <QRadioButton>
#include <QTest>
#include <functional>

using namespace karvex;

using probes::boxHeads;
using probes::litLeds;
using probes::writtenValues;

namespace {

enum Mode { User = 0, Auto = 1 };

// Clicks an item of a radio group as a user would.
void choose(TRadioGroup *group, int index)
{
    group->Button(index)->click();
}

// Opens cards with "Karte Öffnen" in the given mode; in user mode the card is chosen first.
void pressOpen(TForm2 &form, Mode mode, int cardNumber = 1)
{
    choose(form.RadioGroup2, mode);
    if (mode == User)
        choose(form.RadioGroup1, cardNumber - 1);
    form.Button1->click();
}

// The panel's look in one word, checking that colour and caption go together.
QString panelLook(const TPanel *panel)
{
    if (panel->Color() == clGreen && panel->Caption() == u"Karte offen")
        return QStringLiteral("open");
    if (panel->Color() == clRed && panel->Caption() == u"Karte geschlossen")
        return QStringLiteral("closed");
    return QStringLiteral("mixed");
}

// What a test does to the window.
using FormAction = std::function<void(TForm2 &)>;

const QString kCardNotStarted = QStringLiteral("System konnte die USB - Karte : ");
const QString kTestRunning = QStringLiteral("Test läuft noch !!!!.");

} // namespace

Q_DECLARE_METATYPE(FormAction)

class TestKarvexDemo1 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // Every control where the description puts it, with its caption, items and font.
    void windowTable_data()
    {
        using namespace windowtable;
        addColumns();
        addWindow("Form2", {436, 286}, "Lumo Demo 1 - Karvex", tahoma(11), false);
        // 393 wide as described, trimmed to 24 cells of 16 pixels when the count is applied.
        addControl("Led1", QRect(8, 262, 384, 16));
        addControl("Label2", QRect(395, 244, 23, 14), {"Bit 0"}, arialBold(11));
        addControl("Label3", QRect(8, 242, 29, 14), {"Bit 23"}, arialBold(11));
        addControl("RadioGroup1", QRect(8, 8, 185, 105),
                   {" QUSB-Karten TTL-24 ", "Karte 1", "Karte 2", "Karte 3", "Karte 4", "Karte 5",
                    "Karte 6", "Karte 7", "Karte 8"},
                   arialBold(16), 2);
        addControl("RadioGroup2", QRect(199, 8, 90, 105), {" Funktion ", "USER", "AUTO"},
                   arialBold(16), 1);
        addControl("Button1", QRect(295, 16, 123, 25), {"Karte Öffnen"}, arialBold(13));
        addControl("Button2", QRect(295, 47, 123, 25), {"Karte schließen"}, arialBold(13));
        addControl("Button3", QRect(295, 78, 123, 25), {"Komponeten Test"}, arialBold(13));
        addControl("Button4", QRect(295, 125, 123, 25), {"Port READ"}, arialBold(13));
        addControl("Button5", QRect(295, 156, 123, 25), {"Port WRITE"}, arialBold(13));
        addControl("RadioGroup3", QRect(8, 119, 281, 62),
                   {" Kartenprogrammierung ", "24 Bit INPUT", "24 Bit OUTPUT"}, arialBold(16), 2);
        addControl("HexEdit1", QRect(297, 196, 121, 42), {""}, arialBold(29));
        addControl("Panel1", QRect(8, 187, 281, 52), {"Karte geschlossen"}, arialBold(16));
    }
    void windowTable()
    {
        SimCards cards;
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        windowtable::checkRow(form.get());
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

    // With no card: "Karte 1", "AUTO", "24 Bit INPUT", the red panel, an empty field, a dark
    // row of 24 LEDs with bit 0 on the right, the component loaded as stored, and no box.
    void startUpWithoutCard()
    {
        SimCards cards;
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        QCOMPARE(form->RadioGroup1->ItemIndex(), 0);
        QCOMPARE(form->RadioGroup2->ItemIndex(), 1);
        QCOMPARE(form->RadioGroup3->ItemIndex(), 0);
        QCOMPARE(panelLook(form->Panel1), QStringLiteral("closed"));
        QCOMPARE(form->HexEdit1->text(), QString());
        QCOMPARE(form->HexEdit1->MaxLength(), 6);
        QCOMPARE(form->HexEdit1->Hexvalue(), 0);
        // The hint is kept but not shown: hints are off in this window.
        QCOMPARE(form->HexEdit1->property("Hint").toString(), QStringLiteral("Hexwert angeben"));
        QVERIFY(form->HexEdit1->toolTip().isEmpty());
        QCOMPARE(form->Led1->LEDcounter(), 24);
        QCOMPARE(form->Led1->LEDoriant(), TLed::psDegree_180);
        QCOMPARE(litLeds(form->Led1), 0u);
        QCOMPARE(form->Karvex1->Name(), QStringLiteral("Karvex1"));
        QCOMPARE(form->Karvex1->USBLanguage(), TKarvex::German);
        QCOMPARE(form->Karvex1->USBportconnect(), TKarvex::auto_);
        QCOMPARE(form->Karvex1->USBportAddr(), 1);
        QVERIFY(!form->Karvex1->USBportactive());
        QVERIFY(app.fake.boxes.isEmpty());
        QVERIFY(writtenValues().isEmpty());
    }

    // "Karte Öffnen": the search in auto mode makes the last card it finds current; user mode
    // opens the chosen card only, and a missing one gets the German box and changes nothing.
    void openCard_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QList<int>>("attached");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("look");
        QTest::addColumn<QStringList>("boxes");
        const QStringList none;
        QTest::newRow("auto, only card 5")
            << int(Auto) << 1 << QList<int>{5} << 4 << "open" << none;
        QTest::newRow("auto, only card 3")
            << int(Auto) << 1 << QList<int>{3} << 2 << "open" << none;
        QTest::newRow("auto, cards 2 and 6")
            << int(Auto) << 1 << QList<int>{2, 6} << 1 << "open" << none;
        QTest::newRow("auto, no card") << int(Auto) << 1 << QList<int>{} << 0 << "closed" << none;
        QTest::newRow("user, card 1") << int(User) << 1 << QList<int>{1} << 0 << "open" << none;
        QTest::newRow("user, card 4 chosen")
            << int(User) << 4 << QList<int>{1, 4} << 3 << "open" << none;
        QTest::newRow("user, chosen card missing")
            << int(User) << 2 << QList<int>{1} << 1 << "closed"
            << QStringList{kCardNotStarted + "2 nicht starten."};
    }
    void openCard()
    {
        QFETCH(int, mode);
        QFETCH(int, chosen);
        QFETCH(QList<int>, attached);
        QFETCH(int, index);
        QFETCH(QString, look);
        QFETCH(QStringList, boxes);
        SimCards cards;
        for (int card : attached)
            cards.attach(card);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        pressOpen(*form, Mode(mode), chosen);
        QCOMPARE(form->RadioGroup1->ItemIndex(), index);
        QCOMPARE(form->Karvex1->USBportAddr(), index + 1);
        QCOMPARE(panelLook(form->Panel1), look);
        QCOMPARE(boxHeads(app.fake), boxes);
    }

    // Pressed again on the open card, the component closes it (with a message in user mode): the
    // panel turns red, as "Port READ" then confirms, and the card choice stays.
    void secondOpenShowsTheCardClosed_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("attached");
        QTest::addColumn<int>("index"); // of RadioGroup1, chosen or found
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("user, card 1")
            << int(User) << 1 << 0 << QStringList{kCardNotStarted + "1 nicht starten."};
        QTest::newRow("auto, only card 3") << int(Auto) << 3 << 2 << QStringList{};
    }
    void secondOpenShowsTheCardClosed()
    {
        QFETCH(int, mode);
        QFETCH(int, attached);
        QFETCH(int, index);
        QFETCH(QStringList, boxes);
        SimCards cards;
        cards.attach(attached);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        pressOpen(*form, Mode(mode), attached);
        QCOMPARE(panelLook(form->Panel1), QStringLiteral("open"));
        QCOMPARE(form->RadioGroup1->ItemIndex(), index);

        form->Button1->click();
        QCOMPARE(boxHeads(app.fake), boxes);
        for (const FakeBox &box : app.fake.boxes)
            QCOMPARE(box.caption, QStringLiteral("SELF TKarvex Component - Error"));
        QCOMPARE(SimCards::openHandles(), 0u);
        QCOMPARE(panelLook(form->Panel1), QStringLiteral("closed"));
        QCOMPARE(form->RadioGroup1->ItemIndex(), index);
        form->Button4->click();
        QCOMPARE(form->HexEdit1->text(), QStringLiteral("000000"));
    }

    // "Karte schließen" turns the panel red, whether or not there was a card to close.
    void closeButton_data()
    {
        QTest::addColumn<bool>("withCard");
        QTest::newRow("card open") << true;
        QTest::newRow("nothing open") << false;
    }
    void closeButton()
    {
        QFETCH(bool, withCard);
        SimCards cards;
        if (withCard)
            cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        form->Button1->click();
        form->Panel1->setColor(clGreen); // closing must set both parts of the look
        form->Button2->click();
        QCOMPARE(panelLook(form->Panel1), QStringLiteral("closed"));
        QCOMPARE(SimCards::openHandles(), 0u);
        QVERIFY(!form->Karvex1->USBportactive());
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // Choosing a card number makes it current and shows whether that card is open.
    void cardChoiceShowsState()
    {
        SimCards cards;
        cards.attach(1).attach(3);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        pressOpen(*form, Auto); // finds 3, then 1
        QCOMPARE(form->Karvex1->USBportAddr(), 1);
        QStringList seen;
        for (int index : {2, 1, 0, 7}) {
            choose(form->RadioGroup1, index);
            seen << QStringLiteral("%1 %2")
                        .arg(form->Karvex1->USBportAddr())
                        .arg(panelLook(form->Panel1));
        }
        QCOMPARE(seen, QStringList({"3 open", "2 closed", "1 open", "8 closed"}));
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // The direction group switches all three ports of an open card; with no card open nothing
    // is sent, and the group keeps the new choice.
    void directions()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        choose(form->RadioGroup3, 1);
        QCOMPARE(SimCards::calls(QSIM_SPECIAL).size(), 0);
        QCOMPARE(form->RadioGroup3->ItemIndex(), 1);

        choose(form->RadioGroup3, 0);
        form->Button1->click();
        choose(form->RadioGroup3, 1);
        QCOMPARE(SimCards::mask(1), 7u);
        QCOMPARE(form->Karvex1->USBPortAllCMD(), TKarvex::qoutput);
        choose(form->RadioGroup3, 0);
        QCOMPARE(SimCards::mask(1), 0u);
        QCOMPARE(form->Karvex1->USBPortAllCMD(), TKarvex::qinput);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // "Port READ": the field shows at least six upper-case digits, the row the lit lines.
    void portRead_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<uint32_t>("levels");
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint32_t>("lit");
        QTest::addColumn<int>("reads"); // the open's check reads once, then PORT READ twice
        QTest::newRow("0x5A") << true << 0x5Au << "00005A" << 0x5Au << 3;
        QTest::newRow("all high") << true << 0xFFFFFFu << "FFFFFF" << 0xFFFFFFu << 3;
        QTest::newRow("bit 23 alone") << true << 0x800000u << "800000" << 0x800000u << 3;
        QTest::newRow("bits above 23 in the field only")
            << true << 0xA500005Au << "A500005A" << 0x5Au << 3;
        QTest::newRow("no card open") << false << 0x5Au << "000000" << 0u << 0;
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
        FormPtr<TForm2> form = createForm<TForm2>();
        if (open)
            form->Button1->click();
        cards.inputs(1, levels);
        form->HexEdit1->setHexvalue(7);
        form->Button4->click();
        QCOMPARE(form->HexEdit1->text(), text);
        QCOMPARE(form->HexEdit1->Hexvalue(), 7); // the number follows at the field's next commit
        QCOMPARE(litLeds(form->Led1), lit);
        QCOMPARE(SimCards::calls(QSIM_READ_DI32).size(), reads);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // "Port WRITE" commits what was typed, writes it, and shows it on the row; with no card
    // open nothing is written but the row still shows the field's value.
    void portWrite_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<uint32_t>>("written");
        QTest::addColumn<uint32_t>("latch"); // what card 1 drives afterwards
        QTest::addColumn<uint32_t>("lit");
        using Values = QList<uint32_t>;
        QTest::newRow("empty field") << true << ""
                                     << "000000" << Values{0} << 0u << 0u;
        QTest::newRow("1f") << true << "1f"
                            << "00001F" << Values{0x1F} << 0x1Fu << 0x1Fu;
        QTest::newRow("six digits") << true << "a5C3e1"
                                    << "A5C3E1" << Values{0xA5C3E1} << 0xA5C3E1u << 0xA5C3E1u;
        QTest::newRow("no card open") << false << "5"
                                      << "000005" << Values{} << 0u << 5u;
    }
    void portWrite()
    {
        QFETCH(bool, open);
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(QList<uint32_t>, written);
        QFETCH(uint32_t, latch);
        QFETCH(uint32_t, lit);
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        if (open) {
            form->Button1->click();
            choose(form->RadioGroup3, 1);
        }
        cards.clearCalls();
        QTest::keyClicks(form->HexEdit1, typed);
        form->Button5->click();
        QCOMPARE(form->HexEdit1->text(), text);
        QCOMPARE(writtenValues(), written);
        QCOMPARE(SimCards::latch(1), latch);
        QCOMPARE(litLeds(form->Led1), lit);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // "Komponeten Test" runs the component's guided test; with no card open the component
    // reports it and the window adds nothing.
    void selfTest_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("card open")
            << true
            << QStringList{"Selbsttest von der USB-Karte: 1 wurde gestartet",
                           "ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports.",
                           "ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports.",
                           "Der Selbsttest wird gerade geschlossen, etwas geduldt bitte."};
        QTest::newRow("no card") << false << QStringList{"Der USB Port ist leider nicht offen."};
    }
    void selfTest()
    {
        QFETCH(bool, open);
        QFETCH(QStringList, boxes);
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        if (open)
            form->Button1->click();
        form->Button3->click();
        QCOMPARE(boxHeads(app.fake).size(), boxes.size());
        QCOMPARE(boxHeads(app.fake).first(), boxes.first());
        QCOMPARE(boxHeads(app.fake).last(), boxes.last());
        QVERIFY(app.fake.messages.isEmpty());
        QVERIFY(!form->Karvex1->USBportTest());
        if (open)
            QCOMPARE(SimCards::mask(1), 7u);
    }

    // Pressed again in a pause of a running test: no second test, the plain message once.
    void selfTestPressedAgain()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        form->Button1->click();
        app.fake.onProcess = [&](int round) {
            if (round == 40)
                form->Button3->click();
        };
        form->Button3->click();
        QCOMPARE(app.fake.messages, QStringList{kTestRunning});
        QCOMPARE(app.fake.boxes.size(), 4); // one test's four boxes
        QVERIFY(!form->Karvex1->USBportTest());
    }

    // A close request in a pause of the self-test is refused with the plain message: the test
    // goes on with the card open to its end. Once it is over the window closes and every card
    // is closed.
    void closeDuringSelfTest()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        form->show();
        form->Button1->click();
        bool closed = true;
        int writesBeforeClose = 0;
        app.fake.onProcess = [&](int round) {
            if (round == 40) {
                writesBeforeClose = int(writtenValues().size());
                closed = form->close();
            }
        };
        cards.clearCalls();
        form->Button3->click();
        QVERIFY(!closed);
        QVERIFY(form->isVisible());
        QCOMPARE(app.fake.messages, QStringList{kTestRunning});
        QCOMPARE(app.fake.boxes.size(), 4);
        QCOMPARE(boxHeads(app.fake).last(),
                 QStringLiteral("Der Selbsttest wird gerade geschlossen, etwas geduldt bitte."));
        QVERIFY(writtenValues().size() > writesBeforeClose); // still driving the open card
        QCOMPARE(SimCards::calls(QSIM_CLOSE_CARD).size(), 0);

        app.fake.onProcess = nullptr;
        QVERIFY(form->close());
        QCOMPARE(SimCards::openHandles(), 0u);
        QCOMPARE(app.fake.messages.size(), 1);
    }

    // Closing switches every card number inactive in turn, however the cards were opened.
    void closingClosesAllCards_data()
    {
        QTest::addColumn<FormAction>("openCards");
        QTest::newRow("auto") << FormAction([](TForm2 &form) { pressOpen(form, Auto); });
        QTest::newRow("user, one by one") << FormAction([](TForm2 &form) {
            for (int card : {2, 5, 8})
                pressOpen(form, User, card);
        });
    }
    void closingClosesAllCards()
    {
        QFETCH(FormAction, openCards);
        SimCards cards;
        cards.attach(2).attach(5).attach(8);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        form->show();
        openCards(*form);
        QCOMPARE(SimCards::openHandles(), 3u);
        QVERIFY(form->close());
        QCOMPARE(SimCards::openHandles(), 0u);
        QCOMPARE(form->Karvex1->USBportAddr(), 8);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // The program as main starts it: the title, the window shown once it is made, and closing
    // it ends the run with every card closed and the window gone.
    void programRunsUntilClosed()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        QStringList seen;
        const int status = runProgramWhileShown("karvexdemo1", ProgramTitle, Form2, [&] {
            seen << (Form2->isVisible() ? "shown" : "hidden")
                 << QApplication::applicationDisplayName();
            Form2->Button1->click();
            seen << panelLook(Form2->Panel1);
        });
        QCOMPARE(status, 0);
        QCOMPARE(seen, QStringList({"shown", "Lumo Demo 1 - Karvex", "open"}));
        QCOMPARE(Form2, nullptr);
        QCOMPARE(SimCards::openHandles(), 0u);
    }
};

QTEST_MAIN(TestKarvexDemo1)
#include "tst_karvexdemo1.moc"
