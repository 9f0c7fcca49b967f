// Demo 1 on the simulated cards: the window as described, its start-up state, opening and
// closing in both modes, the card choice, directions, reading, writing, the self-test, and
// closing the window (also in the middle of a self-test).
#include "Application.h"
#include "Button.h"
#include "Demo_1.h"
#include "FakeAppServices.h"
#include "HexEdit.h"
#include "Karvex.h"
#include "LED.h"
#include "Label.h"
#include "Panel.h"
#include "RadioGroup.h"
#include "SimCards.h"
#include "WindowColours.h"
#include "WindowFonts.h"
#include "WindowProbes.h"

#include <QFontInfo>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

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

// The first line of every box, enough to tell the messages apart.
QStringList boxHeads(const FakeAppServices &fake)
{
    QStringList heads;
    for (const FakeBox &box : fake.boxes)
        heads << box.text.section(u'\n', 0, 0);
    return heads;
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

const QString kCardNotStarted = QStringLiteral("System konnte die USB - Karte : ");
const QString kTestRunning = QStringLiteral("Test läuft noch !!!!.");

} // namespace

class TestKarvexDemo1 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // Every control where the description puts it, with its caption, items and font.
    void windowTable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("bounds");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        const QString arial = QStringLiteral("Liberation Sans");
        const QStringList none;
        QTest::newRow("Form2") << "Form2" << QRect(0, 0, 436, 286) << "Lumo Demo 1 - Karvex" << none
                               << 0 << "Tahoma" << 11 << false;
        // 393 wide as described, trimmed to 24 cells of 16 pixels when the count is applied.
        QTest::newRow("Led1") << "Led1" << QRect(8, 262, 384, 16) << "" << none << 0 << "" << 0
                              << false;
        QTest::newRow("Label2") << "Label2" << QRect(395, 244, 23, 14) << "Bit 0" << none << 0
                                << arial << 11 << true;
        QTest::newRow("Label3") << "Label3" << QRect(8, 242, 29, 14) << "Bit 23" << none << 0
                                << arial << 11 << true;
        QTest::newRow("RadioGroup1")
            << "RadioGroup1" << QRect(8, 8, 185, 105) << " QUSB-Karten TTL-24 "
            << QStringList{"Karte 1", "Karte 2", "Karte 3", "Karte 4",
                           "Karte 5", "Karte 6", "Karte 7", "Karte 8"}
            << 2 << arial << 16 << true;
        QTest::newRow("RadioGroup2") << "RadioGroup2" << QRect(199, 8, 90, 105) << " Funktion "
                                     << QStringList{"USER", "AUTO"} << 1 << arial << 16 << true;
        QTest::newRow("Button1") << "Button1" << QRect(295, 16, 123, 25) << "Karte Öffnen" << none
                                 << 0 << arial << 13 << true;
        QTest::newRow("Button2") << "Button2" << QRect(295, 47, 123, 25) << "Karte schließen"
                                 << none << 0 << arial << 13 << true;
        QTest::newRow("Button3") << "Button3" << QRect(295, 78, 123, 25) << "Komponeten Test"
                                 << none << 0 << arial << 13 << true;
        QTest::newRow("Button4") << "Button4" << QRect(295, 125, 123, 25) << "Port READ" << none
                                 << 0 << arial << 13 << true;
        QTest::newRow("Button5") << "Button5" << QRect(295, 156, 123, 25) << "Port WRITE" << none
                                 << 0 << arial << 13 << true;
        QTest::newRow("RadioGroup3")
            << "RadioGroup3" << QRect(8, 119, 281, 62) << " Kartenprogrammierung "
            << QStringList{"24 Bit INPUT", "24 Bit OUTPUT"} << 2 << arial << 16 << true;
        QTest::newRow("HexEdit1") << "HexEdit1" << QRect(297, 196, 121, 42) << "" << none << 0
                                  << arial << 29 << true;
        QTest::newRow("Panel1") << "Panel1" << QRect(8, 187, 281, 52) << "Karte geschlossen" << none
                                << 0 << arial << 16 << true;
    }
    void windowTable()
    {
        QFETCH(QString, name);
        QFETCH(QRect, bounds);
        QFETCH(QString, caption);
        QFETCH(QStringList, items);
        QFETCH(int, columns);
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        SimCards cards;
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        QWidget *w = name == u"Form2" ? form.get() : form->findChild<QWidget *>(name);
        QVERIFY(w);
        QCOMPARE(w->parent(), name == u"Form2" ? nullptr : form.get());
        if (w == form.get()) {
            QCOMPARE(QSize(form->ClientWidth(), form->ClientHeight()), bounds.size());
            QCOMPARE(form->Caption(), caption);
            QCOMPARE(form->Color(), clBtnFace);
            const Qt::WindowFlags flags = form->windowFlags();
            QVERIFY(flags.testFlags(Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint));
            QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        } else if (auto *label = qobject_cast<TLabel *>(w)) {
            // A label grows to show its caption whole, never shrinks below its place.
            QCOMPARE(label->pos(), bounds.topLeft());
            QVERIFY(label->geometry().contains(bounds));
            QCOMPARE(label->text(), caption);
        } else {
            QCOMPARE(w->geometry(), bounds);
        }
        if (auto *button = qobject_cast<TButton *>(w))
            QCOMPARE(button->text(), caption);
        if (auto *panel = qobject_cast<TPanel *>(w))
            QCOMPARE(panel->Caption(), caption);
        if (auto *group = qobject_cast<TRadioGroup *>(w)) {
            QCOMPARE(group->Caption(), caption);
            QCOMPARE(group->Items(), items);
            QCOMPARE(group->Columns(), columns);
        }
        if (pixelSize > 0) {
            const QFontInfo font(w->font());
            QCOMPARE(font.family(), family);
            QCOMPARE(font.pixelSize(), pixelSize);
            QCOMPARE(font.bold(), bold);
        }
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

    // Pressed again in user mode on the open card: the component closes it and reports; the
    // handler then finds it inactive and leaves the panel green.
    void userModeSecondOpen()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        pressOpen(*form, User);
        QCOMPARE(panelLook(form->Panel1), QStringLiteral("open"));
        form->Button1->click();
        QCOMPARE(boxHeads(app.fake), QStringList{kCardNotStarted + "1 nicht starten."});
        QCOMPARE(app.fake.boxes.first().caption, QStringLiteral("SELF TKarvex Component - Error"));
        QVERIFY(!form->Karvex1->USBportactive());
        QCOMPARE(SimCards::openHandles(), 0u);
        QCOMPARE(panelLook(form->Panel1), QStringLiteral("open"));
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
        QTest::newRow("0x5A") << true << 0x5Au << "00005A" << 0x5Au;
        QTest::newRow("all high") << true << 0xFFFFFFu << "FFFFFF" << 0xFFFFFFu;
        QTest::newRow("bit 23 alone") << true << 0x800000u << "800000" << 0x800000u;
        QTest::newRow("bits above 23 in the field only")
            << true << 0xA500005Au << "A500005A" << 0x5Au;
        QTest::newRow("no card open") << false << 0x5Au << "000000" << 0u;
    }
    void portRead()
    {
        QFETCH(bool, open);
        QFETCH(uint32_t, levels);
        QFETCH(QString, text);
        QFETCH(uint32_t, lit);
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
        QCOMPARE(SimCards::calls(QSIM_READ_DI32).size(), open ? 1 + 2 : 0); // the check's own + 2
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // "Port WRITE" commits what was typed, writes it, and shows it on the row; with no card
    // open nothing is written but the row still shows the field's value.
    void portWrite_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint32_t>("value");
        QTest::newRow("empty field") << true << ""
                                     << "000000" << 0u;
        QTest::newRow("1f") << true << "1f"
                            << "00001F" << 0x1Fu;
        QTest::newRow("six digits") << true << "a5C3e1"
                                    << "A5C3E1" << 0xA5C3E1u;
        QTest::newRow("no card open") << false << "5"
                                      << "000005" << 5u;
    }
    void portWrite()
    {
        QFETCH(bool, open);
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(uint32_t, value);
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
        QCOMPARE(writtenValues(), open ? QList<uint32_t>{value} : QList<uint32_t>{});
        if (open)
            QCOMPARE(SimCards::latch(1), value);
        QCOMPARE(litLeds(form->Led1), value);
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

    // Closing switches every card number inactive in turn, in either mode.
    void closingClosesAllCards_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("auto") << int(Auto);
        QTest::newRow("user") << int(User);
    }
    void closingClosesAllCards()
    {
        QFETCH(int, mode);
        SimCards cards;
        cards.attach(2).attach(5).attach(8);
        FakeAppScope app;
        FormPtr<TForm2> form = createForm<TForm2>();
        form->show();
        if (mode == Auto) {
            pressOpen(*form, Auto);
        } else {
            for (int card : {2, 5, 8})
                pressOpen(*form, User, card);
        }
        QCOMPARE(SimCards::openHandles(), 3u);
        QVERIFY(form->close());
        QCOMPARE(SimCards::openHandles(), 0u);
        QCOMPARE(form->Karvex1->USBportAddr(), 8);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // The program: title, window created hidden, shown, and closing it ends the run with every
    // card closed and the window gone.
    void programRunsUntilClosed()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        int argc = 1;
        char name[] = "karvexdemo1";
        char *argv[] = {name, nullptr};
        TApplication application(argc, argv);
        application.Initialize();
        application.setTitle(QStringLiteral("Lumo Demo 1 - Karvex"));
        application.CreateForm(Form2);
        QVERIFY(Form2);
        QVERIFY(!Form2->isVisible());
        QStringList seen;
        QTimer::singleShot(20, Form2, [&] {
            seen << (Form2->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"));
            Form2->Button1->click();
            seen << panelLook(Form2->Panel1);
            Form2->close();
        });
        application.Run();
        QCOMPARE(seen, QStringList({"shown", "open"}));
        QCOMPARE(Form2, nullptr);
        QCOMPARE(application.Title(), QStringLiteral("Lumo Demo 1 - Karvex"));
        QCOMPARE(SimCards::openHandles(), 0u);
        QApplication::setQuitOnLastWindowClosed(true);
    }
};

QTEST_MAIN(TestKarvexDemo1)
#include "tst_karvexdemo1.moc"
