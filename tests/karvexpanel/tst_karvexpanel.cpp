// The bench's front panel on a bench of the test's own: its switches change the cards, what a
// program does to the cards shows on it, a pulled card behaves as one pulled from its socket, and
// every switch can be reached and worked from the keyboard. Another program is this binary
// started again as a helper that holds card 1.
#include "BenchPanel.h"
#include "CardPlace.h"
#include "FakeAppServices.h"
#include "KarvexMessages.h"
#include "LineSwitches.h"
#include "SimCards.h"
#include "WindowProbes.h"
#include "WriteRate.h"
#include <karvex/Button.h>
#include <karvex/Karvex.h>
#include <karvex/LED.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

using namespace karvex;

namespace {

constexpr uint32_t Card1 = 0;

using Samples = QList<QPair<int, int>>; // (ms, count)

// The helper program: holds card 1 with ports 0 and 2 as outputs and 0x3C00C3 written, says
// "ready" and waits until its input closes or it is killed.
int runHolder()
{
    const uint32_t h = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, Card1);
    if (h == 0)
        return 1;
    QAPIExtSpecial(h, QAPI_JOB_PORT_DIRECTIONS, 0b101, 0);
    QAPIExtWriteDO32(h, 0, 0x3C00C3, 0);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

FormPtr<TBenchPanel> shownPanel()
{
    FormPtr<TBenchPanel> panel = createForm<TBenchPanel>();
    panel->show();
    return panel;
}

void clickLine(TLineSwitches *row, int line)
{
    QTest::mouseClick(row, Qt::LeftButton, {}, row->cellRect(line).center());
}

// The LEDs a port shows lit, or -1 while it shows none (an input port, or no card).
qint64 drivenShown(TCardPlace *place, int port)
{
    TLed *leds = place->drivenLeds(port);
    return leds->isHidden() ? -1 : qint64(probes::litLeds(leds));
}

QString directions(TCardPlace *place)
{
    QStringList marks;
    for (int port = 2; port >= 0; --port) {
        const QString text = place->directionMark(port)->text();
        marks << (text.contains("OUT") ? "OUT" : text.contains("IN") ? "IN" : "-");
    }
    return marks.join(' ');
}

// A component of this program with card n open and checked, as a program's window has it.
std::unique_ptr<TKarvex> openComponent(int cardNumber)
{
    auto karvex = std::make_unique<TKarvex>(nullptr);
    karvex->setUSBportconnect(TKarvex::user);
    karvex->setUSBportAddr(cardNumber);
    karvex->setUSBportactive(true);
    return karvex;
}

} // namespace

class TestKarvexPanel : public QObject
{
    Q_OBJECT

    QTemporaryDir runtimeDir;

private slots:
    void initTestCase()
    {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QVERIFY(runtimeDir.isValid());
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
        QVERIFY(QSimUseBench("private"));
    }
    void cleanup() { QVERIFY(QSimUseBench("private")); }

    // The plug switch plugs a card in and pulls it out; a card plugged in or pulled out by
    // another hand shows on the switch, and a place without a card takes no line switching.
    void plugSwitchFollowsTheBench()
    {
        SimCards cards;
        FormPtr<TBenchPanel> panel = shownPanel();
        TCardPlace *three = panel->cardPlace(3);
        QVERIFY(!three->plugSwitch()->isChecked());
        QVERIFY(!three->outsideSwitches()->isEnabled());

        QTest::mouseClick(three->plugSwitch(), Qt::LeftButton);
        QCOMPARE(QSimAttached(2), 1u);
        QVERIFY(three->outsideSwitches()->isEnabled());
        QCOMPARE(three->holderLabel()->text(), QStringLiteral("Free"));
        QTest::mouseClick(three->plugSwitch(), Qt::LeftButton);
        QCOMPARE(QSimAttached(2), 0u);

        cards.attach(5);
        QTRY_VERIFY(panel->cardPlace(5)->plugSwitch()->isChecked());
        QVERIFY(panel->cardPlace(5)->stuckSwitches()->isEnabled());
        cards.detach(5);
        QTRY_VERIFY(!panel->cardPlace(5)->plugSwitch()->isChecked());
        QCOMPARE(panel->cardPlace(5)->holderLabel()->text(),
                 QStringLiteral("No card in this place"));
        QVERIFY(!panel->cardPlace(5)->inputLevelsField()->isEnabled());
    }

    // A click on a line's switch flips that line of the bench and no other; a second click
    // flips it back. Lines at the ports' edges are where a misplaced cell would show.
    void lineSwitchesFlipOneLine_data()
    {
        QTest::addColumn<bool>("stuckRow");
        QTest::addColumn<int>("line");
        QTest::newRow("outside, line 0 (rightmost)") << false << 0;
        QTest::newRow("outside, line 7") << false << 7;
        QTest::newRow("outside, line 8") << false << 8;
        QTest::newRow("outside, line 23 (leftmost)") << false << 23;
        QTest::newRow("stuck, line 4") << true << 4;
        QTest::newRow("stuck, line 15") << true << 15;
        QTest::newRow("stuck, line 16") << true << 16;
    }
    void lineSwitchesFlipOneLine()
    {
        QFETCH(bool, stuckRow);
        QFETCH(int, line);
        SimCards cards;
        cards.attach(2).inputs(2, 0xA5FFFFFF);
        FormPtr<TBenchPanel> panel = shownPanel();
        TCardPlace *place = panel->cardPlace(2);
        TLineSwitches *row = stuckRow ? place->stuckSwitches() : place->outsideSwitches();
        const auto benchWord = [&] { return stuckRow ? QSimStuckLow(1) : QSimInputLevels(1); };
        const uint32_t before = benchWord();

        // The switch stands in the column of the line's LED, so the rows read as one.
        TLed *leds = place->drivenLeds(line / 8);
        const int ledCell = leds->width() / 8;
        const QRect cell = row->cellRect(line).translated(row->pos());
        QCOMPARE(cell.left(), leds->x() + (7 - line % 8) * ledCell);
        QCOMPARE(cell.width(), ledCell);

        clickLine(row, line);
        QCOMPARE(benchWord(), before ^ (1u << line));
        QCOMPARE(row->lines(), (before ^ (1u << line)) & 0xFFFFFFu);
        clickLine(row, line);
        QCOMPARE(benchWord(), before);
        // The gap between ports 1 and 2 belongs to no line.
        QTest::mouseClick(row, Qt::LeftButton, {},
                          QPoint(row->cellRect(16).right() + 4, row->height() / 2));
        QCOMPARE(benchWord(), before);
    }

    // A line broken in the panel is what the component's opening check finds: the card fails
    // it with its warning. Mended, the card passes.
    void stuckLineFailsTheOpeningCheck()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TBenchPanel> panel = shownPanel();
        clickLine(panel->cardPlace(1)->stuckSwitches(), 4);
        QCOMPARE(QSimStuckLow(0), 0x10u);

        std::unique_ptr<TKarvex> karvex = openComponent(1);
        QVERIFY(!karvex->USBportactive());
        QCOMPARE(app.fake.boxFlags(), QList<uint32_t>{KarvexMessages::CheckFailed.icon});

        clickLine(panel->cardPlace(1)->stuckSwitches(), 4);
        app.fake.clear();
        karvex->setUSBportactive(false);
        karvex->setUSBportactive(true);
        QVERIFY(karvex->USBportactive());
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // The hex field sets all 24 outside levels at once and leaves the word's upper bits alone;
    // the bench's own changes show in it, but not over what the user is typing.
    void hexFieldSetsTheInputs()
    {
        SimCards cards;
        cards.attach(4).inputs(4, 0xA5000000);
        FormPtr<TBenchPanel> panel = shownPanel();
        panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(panel.get()));
        TInputLevelsField *field = panel->cardPlace(4)->inputLevelsField();
        QCOMPARE(field->text(), QStringLiteral("000000"));

        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, "12ab");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(QSimInputLevels(3), 0xA50012ABu);
        QCOMPARE(field->text(), QStringLiteral("0012AB"));
        QCOMPARE(panel->cardPlace(4)->outsideSwitches()->lines(), 0x0012ABu);

        cards.inputs(4, 0x00FF00);
        panel->refresh();
        QCOMPARE(field->text(), QStringLiteral("00FF00"));

        QTest::keyClick(field, Qt::Key_Backspace);
        cards.inputs(4, 0x000001);
        panel->refresh();
        QCOMPARE(field->text(), QStringLiteral("00FF0"));
        panel->resetButton()->setFocus(); // leaving the field takes what was typed
        QCOMPARE(QSimInputLevels(3), 0xFF0u);
        QCOMPARE(field->text(), QStringLiteral("000FF0"));

        // Escape drops what was typed: the field shows the bench again and sets nothing.
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_Escape);
        panel->refresh();
        QCOMPARE(field->text(), QStringLiteral("000FF0"));
        panel->resetButton()->setFocus();
        QCOMPARE(QSimInputLevels(3), 0xFF0u);
    }

    // The hex field edits as other fields do, so that typing a value in works however the
    // user came into the field: Ctrl+A selects all, a click into it selects all, and a digit
    // typed into a full field takes the place of another (at the end, the digits move left).
    void hexFieldTakesTypingOverItsDigits_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<uint32_t>("levels");
        QTest::newRow("Ctrl+A, then the digits") << "ctrl+a"
                                                 << "00FF00" << 0x00FF00u;
        QTest::newRow("a click into it, then the digits") << "click"
                                                          << "00FF00" << 0x00FF00u;
        QTest::newRow("cursor at the end of the full field") << "end"
                                                             << "00FF00" << 0x00FF00u;
        QTest::newRow("cursor at the end, two digits") << "end"
                                                       << "A5" << 0xFFFEA5u;
        QTest::newRow("cursor after two digits: the next two are overwritten") << "middle"
                                                                               << "00" << 0xFF00FEu;
        QTest::newRow("Ctrl+A, Backspace, then fewer digits") << "ctrl+a backspace"
                                                              << "12" << 0x000012u;
    }
    void hexFieldTakesTypingOverItsDigits()
    {
        QFETCH(QString, how);
        QFETCH(QString, typed);
        QFETCH(uint32_t, levels);
        SimCards cards;
        cards.attach(1).inputs(1, 0xFFFFFE);
        FormPtr<TBenchPanel> panel = shownPanel();
        panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(panel.get()));
        TInputLevelsField *field = panel->cardPlace(1)->inputLevelsField();
        QCOMPARE(field->text(), QStringLiteral("FFFFFE"));

        if (how == "click") {
            QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(4, field->height() / 2));
            QCOMPARE(field->selectedText(), QStringLiteral("FFFFFE"));
        } else {
            field->setFocus(Qt::OtherFocusReason);
            field->setCursorPosition(how == "middle" ? 2 : 6);
            if (how.startsWith("ctrl+a")) {
                QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
                QCOMPARE(field->selectedText(), QStringLiteral("FFFFFE"));
            }
            if (how.endsWith("backspace"))
                QTest::keyClick(field, Qt::Key_Backspace);
        }
        QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(QSimInputLevels(0) & kAllLines, levels);
        QCOMPARE(field->text(), THexEdit::FormatHexValue(qint32(levels), 6));
    }

    // The clipboard keys work there too: a value copied from elsewhere is pasted over the
    // selection.
    void hexFieldTakesAPastedValue()
    {
        SimCards cards;
        cards.attach(1);
        FormPtr<TBenchPanel> panel = shownPanel();
        panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(panel.get()));
        TInputLevelsField *field = panel->cardPlace(1)->inputLevelsField();
        field->setFocus(Qt::OtherFocusReason);
        QApplication::clipboard()->setText(QStringLiteral("C0FFEE"));
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(QSimInputLevels(0) & kAllLines, 0xC0FFEEu);
    }

    // Alt+N goes to card N's plug switch, not to whatever was used last in that card.
    void altNumberGoesToThePlugSwitch()
    {
        SimCards cards;
        cards.attach(2);
        FormPtr<TBenchPanel> panel = shownPanel();
        panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(panel.get()));
        TCardPlace *two = panel->cardPlace(2);
        for (QWidget *used : {static_cast<QWidget *>(two->stuckSwitches()),
                              static_cast<QWidget *>(two->inputLevelsField())}) {
            used->setFocus(Qt::TabFocusReason);
            QCOMPARE(QApplication::focusWidget(), used);
            QTest::keyClick(panel.get(), Qt::Key_5, Qt::AltModifier);
            QCOMPARE(QApplication::focusWidget(), panel->cardPlace(5)->plugSwitch());
            QTest::keyClick(panel.get(), Qt::Key_2, Qt::AltModifier);
            QCOMPARE(QApplication::focusWidget(), two->plugSwitch());
        }
    }

    // What the component does to a card shows after the panel's next refresh: the direction
    // of each port, the lines an output port drives, and who holds the card.
    void componentShowsOnThePanel()
    {
        SimCards cards;
        cards.attach(2);
        FakeAppScope app;
        FormPtr<TBenchPanel> panel = shownPanel();
        TCardPlace *place = panel->cardPlace(2);
        QCOMPARE(place->holderLabel()->text(), QStringLiteral("Free"));
        QCOMPARE(directions(place), QStringLiteral("IN IN IN"));

        std::unique_ptr<TKarvex> karvex = openComponent(2);
        QVERIFY(karvex->USBportactive());
        karvex->setUSBPort0CMD(TKarvex::qoutput);
        karvex->setUSBPort2CMD(TKarvex::qoutput);
        karvex->WritePorts(0x5A7EA5);

        QTRY_COMPARE(drivenShown(place, 0), qint64(0xA5));
        QCOMPARE(drivenShown(place, 1), -1);
        QCOMPARE(drivenShown(place, 2), qint64(0x5A));
        QCOMPARE(directions(place), QStringLiteral("OUT IN OUT"));
        QCOMPARE(place->holderLabel()->text(),
                 QStringLiteral("Held by tst_karvexpanel (pid %1)").arg(::getpid()));
        // The outside world drives only the input port's lines.
        QCOMPARE(place->outsideSwitches()->switchable(), 0x00FF00u);

        karvex->setUSBPort0CMD(TKarvex::qinput);
        QTRY_COMPARE(directions(place), QStringLiteral("OUT IN IN"));
        QCOMPARE(drivenShown(place, 0), -1);
        karvex->setUSBportactive(false);
        QTRY_COMPARE(place->holderLabel()->text(), QStringLiteral("Free"));
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // Pulled out in the panel while the component has it open, the card reads 0, takes no
    // writes and cannot be opened, and its handle is gone with it; plugged back, the program
    // opens it afresh.
    void pulledCardBehavesAsPulledFromItsSocket()
    {
        SimCards cards;
        cards.attach(1);
        FakeAppScope app;
        FormPtr<TBenchPanel> panel = shownPanel();
        TCardPlace *place = panel->cardPlace(1);
        std::unique_ptr<TKarvex> karvex = openComponent(1);
        karvex->setUSBPortAllCMD(TKarvex::qoutput);
        karvex->WritePorts(0x123456);
        QCOMPARE(karvex->ReadPorts(), 0x123456u);

        QTest::mouseClick(place->plugSwitch(), Qt::LeftButton);
        QCOMPARE(QSimAttached(0), 0u);
        QCOMPARE(karvex->ReadPorts(), 0u);
        karvex->WritePorts(0x654321);
        QCOMPARE(SimCards::latch(1), 0x123456u);
        QCOMPARE(QSimCardWriteCount(0), 2u); // the check's write and the one before the pull
        QCOMPARE(QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 0), 0u);
        QCOMPARE(place->holderLabel()->text(), QStringLiteral("No card in this place"));
        QCOMPARE(drivenShown(place, 0), -1);
        QCOMPARE(directions(place), QStringLiteral("- - -"));

        QTest::mouseClick(place->plugSwitch(), Qt::LeftButton);
        QCOMPARE(karvex->ReadPorts(), 0u); // the old handle stays dead
        QCOMPARE(place->holderLabel()->text(), QStringLiteral("Free"));
        karvex->setUSBportactive(false);
        karvex->setUSBportactive(true);
        QVERIFY(karvex->USBportactive());
        QCOMPARE(karvex->ReadPorts(), 0xFFFFFFu); // a fresh card: inputs, pulled up
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // Writes faster than the eye show as a rate next to the card, taken over the last second.
    void writeRateNextToTheCard()
    {
        SimCards cards;
        cards.attach(6);
        FormPtr<TBenchPanel> panel = shownPanel();
        panel->refreshTimer()->stop(); // the times below are the panel's clock
        QLabel *rate = panel->cardPlace(6)->rateLabel();
        const uint32_t h = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 5);
        const auto write = [h](int n) {
            for (int i = 0; i < n; ++i)
                QAPIExtWriteDO32(h, 0, uint32_t(i), 0);
        };

        panel->refreshAt(10'000);
        QCOMPARE(rate->text(), QStringLiteral("0 writes/s"));
        write(500);
        panel->refreshAt(10'500);
        write(500);
        panel->refreshAt(11'000);
        QCOMPARE(rate->text(), QStringLiteral("1000 writes/s"));
        // Between two showings the figure stands still, so that it can be read.
        write(300);
        panel->refreshAt(11'100);
        QCOMPARE(rate->text(), QStringLiteral("1000 writes/s"));
        panel->refreshAt(12'200);
        panel->refreshAt(13'300);
        QCOMPARE(rate->text(), QStringLiteral("0 writes/s"));
        QAPIExtCloseCard(h);
    }

    // The rate over a count that starts over (a card plugged in afresh) or stops.
    void writeRateCounts_data()
    {
        QTest::addColumn<Samples>("samples");
        QTest::addColumn<double>("perSecond");
        QTest::newRow("no second sample") << Samples{{0, 5}} << 0.0;
        QTest::newRow("steady 1 kHz") << Samples{{0, 0}, {16, 16}, {1016, 1016}} << 1000.0;
        QTest::newRow("only the last second counts")
            << Samples{{0, 0}, {1000, 5000}, {2000, 5500}} << 500.0;
        QTest::newRow("count starts over")
            << Samples{{0, 90000}, {500, 100000}, {600, 10}, {1100, 260}} << 500.0;
        QTest::newRow("stopped a second ago")
            << Samples{{0, 0}, {500, 500}, {1600, 500}, {2600, 500}} << 0.0;
    }
    void writeRateCounts()
    {
        QFETCH(Samples, samples);
        QFETCH(double, perSecond);
        TWriteRate rate;
        for (const auto &[ms, count] : samples)
            rate.sample(ms, uint64_t(count));
        QCOMPARE(rate.perSecond(), perSecond);
    }

    // Reset bench starts the bench over as `karvex bench reset` does: every card pulled, a fresh
    // card 1 plugged in. While a running program holds a card it asks first, and only a yes
    // takes the cards, as --force does; a card whose program has ended is nobody's.
    void resetStartsTheBenchOver_data()
    {
        QTest::addColumn<bool>("holdCard8");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("reset");
        QTest::newRow("no card held: no question") << false << false << true;
        QTest::newRow("card 8 held, answered no") << true << false << false;
        QTest::newRow("card 8 held, answered yes") << true << true << true;
    }
    void resetStartsTheBenchOver()
    {
        QFETCH(bool, holdCard8);
        QFETCH(bool, answer);
        QFETCH(bool, reset);
        SimCards cards;
        cards.attach(1).attach(3).attach(8).stuckLow(1, 0x3).inputs(1, 0x00FF00);
        FormPtr<TBenchPanel> panel = shownPanel();
        uint32_t h = 0;
        if (holdCard8) {
            h = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 7);
            QVERIFY(h != 0);
            QAPIExtSpecial(h, QAPI_JOB_PORT_DIRECTIONS, 0b001, 0);
        }
        QStringList questions;
        panel->confirmReset = [&](const QString &question) {
            questions << question;
            return answer;
        };

        QTest::mouseClick(panel->resetButton(), Qt::LeftButton);
        QCOMPARE(questions.size(), holdCard8 ? 1 : 0);
        if (holdCard8)
            QVERIFY2(questions.front().contains(
                         QStringLiteral("card 8 by tst_karvexpanel (pid %1)").arg(::getpid())),
                     qPrintable(questions.front()));
        if (!reset) {
            QCOMPARE(QSimAttached(2), 1u);
            QCOMPARE(QSimStuckLow(0), 0x3u);
            QCOMPARE(SimCards::openHandles(), 1u);
            QCOMPARE(QSimDirectionMask(7), 1u);
            QAPIExtCloseCard(h);
            return;
        }
        for (uint32_t i = 1; i < 8; ++i)
            QCOMPARE(QSimAttached(i), 0u);
        QCOMPARE(SimCards::openHandles(), 0u);
        // Card 1 is a fresh one: healthy, all inputs, pulled high.
        QCOMPARE(QSimAttached(0), 1u);
        QCOMPARE(QSimStuckLow(0), 0u);
        QCOMPARE(QSimInputLevels(0) & kAllLines, kAllLines);
        QCOMPARE(QSimDirectionMask(0), 0u);
        QVERIFY(panel->cardPlace(1)->plugSwitch()->isChecked());
        QCOMPARE(panel->cardPlace(1)->holderLabel()->text(), QStringLiteral("Free"));
        QVERIFY(!panel->cardPlace(8)->plugSwitch()->isChecked());
        QCOMPARE(panel->cardPlace(8)->holderLabel()->text(),
                 QStringLiteral("No card in this place"));
    }

    // The question names who holds what, and its default answer keeps the cards: Return and
    // Escape both leave the bench as it is.
    void resetQuestionDefaultsToNo_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }
    void resetQuestionDefaultsToNo()
    {
        QFETCH(int, key);
        SimCards cards;
        cards.attach(1);
        FormPtr<TBenchPanel> panel = shownPanel();
        const uint32_t h = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 0);
        QVERIFY(h != 0);
        QString shown;
        QStringList buttons;
        QTimer::singleShot(0, panel.get(), [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            shown = box->text();
            for (QAbstractButton *button : box->buttons())
                buttons << button->text();
            QTest::keyClick(box, Qt::Key(key));
        });
        QVERIFY(!panel->resetBench());
        QVERIFY2(
            shown.contains(QStringLiteral("card 1 by tst_karvexpanel (pid %1)").arg(::getpid())),
            qPrintable(shown));
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"Cancel", "Reset anyway"}));
        QCOMPARE(QSimAttached(0), 1u);
        QCOMPARE(SimCards::openHandles(), 1u);
        QAPIExtCloseCard(h);
    }

    // From the keyboard alone: Alt+2 reaches card 2's plug switch and Space plugs the card in;
    // Tab moves on through the card's outside levels, its broken lines and its hex field, where
    // the arrow keys pick a line and Space flips it.
    void keyboardWorksEverySwitch()
    {
        SimCards cards;
        FormPtr<TBenchPanel> panel = shownPanel();
        panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(panel.get()));
        TCardPlace *two = panel->cardPlace(2);
        const auto key = [](int k, Qt::KeyboardModifiers m = {}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(k), m);
        };

        QTest::keyClick(panel.get(), Qt::Key_2, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), two->plugSwitch());
        key(Qt::Key_Space);
        QCOMPARE(QSimAttached(1), 1u);

        key(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), two->outsideSwitches());
        key(Qt::Key_End); // line 0, the rightmost
        key(Qt::Key_Left);
        key(Qt::Key_Space);
        QCOMPARE(QSimInputLevels(1), 0xFFFFFDu);

        key(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), two->stuckSwitches());
        key(Qt::Key_Right); // from the leftmost line 23, down to 22
        key(Qt::Key_Space);
        QCOMPARE(QSimStuckLow(1), 0x400000u);

        key(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), two->inputLevelsField());
        QTest::keyClicks(two->inputLevelsField(), "F0F0F0"); // Tab selected what it showed
        key(Qt::Key_Return);
        QCOMPARE(QSimInputLevels(1), 0xF0F0F0u);

        key(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), panel->cardPlace(3)->plugSwitch());
    }

    // Another program holding card 1: its name and pid, its directions and the lines it drives
    // show on the panel; when it ends without closing the card, the panel says so.
    void anotherProgramShows()
    {
        const QString bench = QStringLiteral("panel%1").arg(::getpid());
        QVERIFY(QSimUseBench(bench.toUtf8()));
        FormPtr<TBenchPanel> panel = shownPanel();
        TCardPlace *place = panel->cardPlace(1);

        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KARVEX_BENCH", bench);
        holder.setProcessEnvironment(env);
        holder.start(QCoreApplication::applicationFilePath(), {"--hold-card-1"});
        QVERIFY(holder.waitForReadyRead(5000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("ready"));
        const QString who =
            QStringLiteral("tst_karvexpanel (pid %1)").arg(uint32_t(holder.processId()));

        QTRY_COMPARE(place->holderLabel()->text(), "Held by " + who);
        QCOMPARE(directions(place), QStringLiteral("OUT IN OUT"));
        QCOMPARE(drivenShown(place, 0), qint64(0xC3));
        QCOMPARE(drivenShown(place, 2), qint64(0x3C));

        holder.kill();
        holder.waitForFinished();
        QTRY_COMPARE(place->holderLabel()->text(), "Left by " + who + ", which has ended");
        QFile::remove(QString::fromLocal8Bit(QSimBenchPath()));
    }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--hold-card-1") == 0)
        return runHolder();
    QApplication app(argc, argv);
    TestKarvexPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_karvexpanel.moc"
