// The guided self-test: the boxes, the lines written, the waits with their message rounds, the
// refusals, and handlers that run in the middle of it (writing, stopping it, freeing the
// component).
#include "FakeAppServices.h"
#include "KarvexProbe.h"

#include <QPointer>
#include <QTest>
#include <functional>

using namespace karvex;

// Brings the component into the situation a case needs.
using Setup = std::function<void(TKarvex &)>;

namespace {

constexpr int kTicksPerWait = 33; // wait argument 32
constexpr int kPasses = 8;

QStringList repeated(const QString &step, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i)
        out << step;
    return out;
}

// The writes of a complete test on card n: lines low, high, low.
QStringList testWrites(int n)
{
    const QString c = QString::number(n);
    return repeated("write " + c + " 0", kPasses) + repeated("write " + c + " ffffff", kPasses) +
           repeated("write " + c + " 0", kPasses);
}

// The library calls of a complete test on card n whose ports were all inputs.
QStringList testSteps(int n)
{
    const QString c = QString::number(n);
    return QStringList{"dirs " + c + " 1", "dirs " + c + " 3", "dirs " + c + " 7"} + testWrites(n);
}

// The first line of every box so far.
QStringList firstLines(const FakeAppServices &fake)
{
    QStringList out;
    for (const FakeBox &b : fake.boxes)
        out << b.text.section(QLatin1Char('\n'), 0, 0);
    return out;
}

// The event log as letters: B box, P message round, S sleep, M plain message.
QString eventLetters(const FakeAppServices &fake)
{
    QString out;
    for (const FakeAppServices::Event &e : fake.events)
        out += QStringLiteral("BPSM").at(int(e.kind));
    return out;
}

} // namespace

class TestKarvexSelfTest : public QObject
{
    Q_OBJECT

private slots:
    void completeTest()
    {
        SimCards().attach(1);
        FakeAppScope app;
        // Recorders first: the component's destructor still runs message rounds.
        QList<quint64> writesAtRound;
        QList<bool> flagInBox;
        TKarvex k(nullptr);
        k.setUSBLanguage(TKarvex::German);
        openCards(k, {1});
        const int mark = logMark();
        // Writes seen by each message round: a pass writes, then its wait runs 33 rounds.
        app.fake.onProcess = [&](int round) {
            if (round < 793)
                writesAtRound << QSimWriteCount();
        };
        app.fake.onBox = [&](const FakeBox &, int) { flagInBox << k.USBportTest(); };
        const quint64 writesBefore = QSimWriteCount();

        QVERIFY(k.setProperty("USBportTest", true));

        QStringList texts;
        QStringList captions;
        for (const FakeBox &b : app.fake.boxes) {
            texts << b.text;
            captions << b.caption;
        }
        QCOMPARE(texts, QStringList({textOf(k, KarvexMessage::SelfTestStarted),
                                     textOf(k, KarvexMessage::MeasureLow),
                                     textOf(k, KarvexMessage::MeasureHigh),
                                     textOf(k, KarvexMessage::SelfTestClosed)}));
        QVERIFY(texts[1].contains(QStringLiteral("auf 0 Volt")));
        QVERIFY(texts[2].contains(QStringLiteral("auf 5 Volt")));
        const QString test = QStringLiteral("SELF TKarvex - Component test message.");
        const QString error = QStringLiteral("SELF TKarvex Component - Error");
        QCOMPARE(captions, QStringList({test, error, error, test}));
        QCOMPARE(app.fake.boxFlags(), QList<uint32_t>(4, karvex::BoxFlag::IconInformation));
        QCOMPARE(flagInBox, QList<bool>(4, true));

        QCOMPARE(libraryTrace(mark), testSteps(1));
        const QString waits = QStringLiteral("SP").repeated(kPasses * kTicksPerWait);
        QCOMPARE(eventLetters(app.fake), "PB" + waits + "B" + waits + "B" + waits + "B");
        QCOMPARE(app.fake.sleepCount, 792);
        for (const FakeAppServices::Event &e : app.fake.events)
            if (e.kind == FakeAppServices::Kind::Sleep)
                QCOMPARE(e.index, 1);
        QCOMPARE(writesAtRound.size(), 793);
        QCOMPARE(writesAtRound[0], writesBefore);
        for (int round = 1; round < writesAtRound.size(); ++round)
            QCOMPARE(writesAtRound[round] - writesBefore, quint64((round - 1) / kTicksPerWait + 1));

        QVERIFY(!k.USBportTest());
        QCOMPARE(k.USBPortAllCMD(), TKarvex::qoutput); // the test leaves the ports as outputs
        QCOMPARE(SimCards::mask(1), 7u);
        QCOMPARE(SimCards::latch(1), 0u);
    }

    // Card 2 has a line stuck low; card 1 is healthy and open but not current.
    void refusals_data()
    {
        QTest::addColumn<Setup>("makeCurrent"); // the card the test is asked for
        QTest::addColumn<bool>("written");
        QTest::addColumn<QList<uint32_t>>("boxFlags");
        QTest::addColumn<QStringList>("boxFirstLines");
        const Setup closedCard = [](TKarvex &k) { k.setUSBportAddr(3); };
        const Setup rejectedCard = [](TKarvex &k) {
            k.setUSBportAddr(2);
            k.setUSBportactive(true);
        };
        const QStringList notOpen = {"Sorry, these USB port are not open."};
        QTest::newRow("current card not open")
            << closedCard << true << QList<uint32_t>{karvex::BoxFlag::IconWarning} << notOpen;
        QTest::newRow("current card rejected by its check")
            << rejectedCard << true << QList<uint32_t>{karvex::BoxFlag::IconWarning} << notOpen;
        QTest::newRow("false while idle")
            << closedCard << false << QList<uint32_t>{} << QStringList{};
    }
    void refusals()
    {
        QFETCH(Setup, makeCurrent);
        QFETCH(bool, written);
        QFETCH(QList<uint32_t>, boxFlags);
        QFETCH(QStringList, boxFirstLines);
        SimCards().attach(1).attach(2).stuckLow(2, 0x4000);
        FakeAppScope app;
        TKarvex k(nullptr);
        openCards(k, {1});
        makeCurrent(k);
        app.fake.clear();
        QList<bool> flagInBox;
        app.fake.onBox = [&](const FakeBox &, int) { flagInBox << k.USBportTest(); };
        const int mark = logMark();
        k.setUSBportTest(written);
        QCOMPARE(libraryTrace(mark), QStringList());
        QCOMPARE(flagInBox, QList<bool>(boxFlags.size(), true));
        QCOMPARE(app.fake.boxFlags(), boxFlags);
        QCOMPARE(firstLines(app.fake), boxFirstLines);
        QCOMPARE(app.fake.sleepCount, 0);
        QVERIFY(!k.USBportTest());
        QCOMPARE(SimCards::latch(1), 0xFFFFFFu); // as the check left it
    }

    // Written from a handler while a search shows the check failure of card 2: the busy box, and
    // the flag never reads true.
    void refusedWhileBusy()
    {
        SimCards().attach(1).attach(2).stuckLow(2, 0x4000);
        FakeAppScope app;
        TKarvex k(nullptr);
        openCards(k, {1});
        k.setUSBportAddr(2);
        k.setUSBportconnect(TKarvex::auto_);
        app.fake.clear();
        QList<bool> flagInBox;
        int mark = logMark();
        app.fake.onBox = [&](const FakeBox &, int n) {
            if (n != 0) {
                flagInBox << k.USBportTest();
                return;
            }
            mark = logMark();
            k.setUSBportTest(true);
            flagInBox << k.USBportTest();
        };
        k.setUSBportactive(true);
        app.fake.boxes.removeFirst();
        QCOMPARE(libraryTrace(mark).filter(QStringLiteral("write")), QStringList());
        QCOMPARE(flagInBox, QList<bool>({false, false}));
        QCOMPARE(app.fake.boxFlags(), QList<uint32_t>{karvex::BoxFlag::IconWarning});
        QCOMPARE(firstLines(app.fake),
                 QStringList{"Wait please, your USB driver init a card these moment."});
        QCOMPARE(app.fake.sleepCount, 0);
        QVERIFY(!k.USBportTest());
        QCOMPARE(SimCards::latch(1), 0xFFFFFFu); // as the check left it
    }

    // RunTestPattern(count, pattern, wait); an unknown pattern with count 1 is a bare WaitTicks.
    void waitsAndPatterns_data()
    {
        using Pattern = KarvexProbe::TestPattern;
        QTest::addColumn<int>("count");
        QTest::addColumn<Pattern>("pattern");
        QTest::addColumn<int>("wait");
        QTest::addColumn<int>("sleeps");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("wait 0 sleeps once") << 1 << Pattern(99) << 0 << 1 << QStringList{};
        QTest::newRow("wait -1 sleeps not at all") << 1 << Pattern(99) << -1 << 0 << QStringList{};
        QTest::newRow("wait 32 sleeps 33 times") << 1 << Pattern(-1) << 32 << 33 << QStringList{};
        QTest::newRow("count 0 does nothing") << 0 << Pattern::AllLow << 5 << 0 << QStringList{};
        QTest::newRow("negative count does nothing")
            << -4 << Pattern::AllHigh << 5 << 0 << QStringList{};
        QTest::newRow("unknown pattern still waits") << 2 << Pattern(3) << 2 << 6 << QStringList{};
        QTest::newRow("all high") << 2 << Pattern::AllHigh << 0 << 2
                                  << QStringList{"write 1 ffffff", "write 1 ffffff"};
        QTest::newRow("all low") << 1 << Pattern::AllLow << -1 << 0 << QStringList{"write 1 0"};
        QTest::newRow("outputs low switches to output once")
            << 2 << Pattern::OutputsLow << 0 << 2
            << QStringList{"dirs 1 1", "dirs 1 3", "dirs 1 7", "write 1 0", "write 1 0"};
    }
    void waitsAndPatterns()
    {
        QFETCH(int, count);
        QFETCH(KarvexProbe::TestPattern, pattern);
        QFETCH(int, wait);
        QFETCH(int, sleeps);
        QFETCH(QStringList, steps);
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        openCards(k, {1});
        const int mark = logMark();
        QVERIFY(KarvexProbe::runTestPattern(k, count, pattern, wait));
        QCOMPARE(libraryTrace(mark), steps);
        QCOMPARE(eventLetters(app.fake), QStringLiteral("SP").repeated(sleeps));
    }

    // Whatever the ports' own commands say, the test drives all 24 lines: every port ends an
    // output, switched by the calls that change it and no others.
    void everyPortEndsAnOutput_data()
    {
        QTest::addColumn<QStringList>("switchSteps");
        QTest::addColumn<Setup>("directions");
        QTest::newRow("port 1 back to input after all ports to output")
            << QStringList{"dirs 1 7"} << Setup([](TKarvex &k) {
                   k.setUSBPortAllCMD(TKarvex::qoutput);
                   k.setUSBPort1CMD(TKarvex::qinput);
               });
        QTest::newRow("ports 0 and 2 back to input after all ports to output")
            << QStringList{"dirs 1 3", "dirs 1 7"} << Setup([](TKarvex &k) {
                   k.setUSBPortAllCMD(TKarvex::qoutput);
                   k.setUSBPort0CMD(TKarvex::qinput);
                   k.setUSBPort2CMD(TKarvex::qinput);
               });
        QTest::newRow("port 1 without a command, still an input")
            << QStringList{"dirs 1 7"} << Setup([](TKarvex &k) {
                   k.setUSBPortAllCMD(TKarvex::qoutput);
                   k.setUSBPort1CMD(TKarvex::qinput);
                   k.setUSBPort1CMD(TKarvex::qnone);
               });
        QTest::newRow("port 1 without a command, still an output")
            << QStringList{} << Setup([](TKarvex &k) {
                   k.setUSBPortAllCMD(TKarvex::qoutput);
                   k.setUSBPort1CMD(TKarvex::qnone);
               });
        QTest::newRow("each port to output on its own")
            << QStringList{"dirs 1 7", "dirs 1 7", "dirs 1 7"} << Setup([](TKarvex &k) {
                   k.setUSBPort0CMD(TKarvex::qoutput);
                   k.setUSBPort1CMD(TKarvex::qoutput);
                   k.setUSBPort2CMD(TKarvex::qoutput);
               });
    }
    void everyPortEndsAnOutput()
    {
        QFETCH(QStringList, switchSteps);
        QFETCH(Setup, directions);
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        openCards(k, {1});
        directions(k);
        const int mark = logMark();
        k.setUSBportTest(true);
        QCOMPARE(libraryTrace(mark), switchSteps + testWrites(1));
        QCOMPARE(SimCards::mask(1), 7u);
        QCOMPARE(k.ReadPorts(), 0u); // every line reads the low it was driven to
    }

    // A 1 ms timer writing the card while the test waits: its writes interleave with the test's.
    void handlerWritesInterleave()
    {
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        openCards(k, {1});
        app.fake.onProcess = [&](int round) {
            if (round == 40) // in the wait after the second pass
                k.WritePorts(0xABCDEF);
        };
        const int mark = logMark();
        k.setUSBportTest(true);
        QStringList expected = testSteps(1);
        expected.insert(3 + 2, QStringLiteral("write 1 abcdef"));
        QCOMPARE(libraryTrace(mark), expected);
    }

    // Writing false from a handler stops nothing: it shows code 8 at once and the test goes on.
    void handlerWritesFalseDuringTheTest()
    {
        SimCards().attach(1);
        FakeAppScope app;
        bool flagAfterWrite = true;
        TKarvex k(nullptr);
        openCards(k, {1});
        app.fake.onProcess = [&](int round) {
            if (round == 10) {
                k.setUSBportTest(false);
                flagAfterWrite = k.USBportTest();
            } else if (round == 20) {
                k.setUSBportTest(false); // now an unchanged value: nothing
            }
        };
        const int mark = logMark();
        k.setUSBportTest(true);
        QVERIFY(!flagAfterWrite);
        QStringList texts;
        for (const FakeBox &b : app.fake.boxes)
            texts << b.text;
        QCOMPARE(texts, QStringList({textOf(k, KarvexMessage::SelfTestStarted),
                                     textOf(k, KarvexMessage::PortNotOpen),
                                     textOf(k, KarvexMessage::MeasureLow),
                                     textOf(k, KarvexMessage::MeasureHigh),
                                     textOf(k, KarvexMessage::SelfTestClosed)}));
        QCOMPARE(app.fake.boxFlags()[1], karvex::BoxFlag::IconWarning);
        QCOMPARE(libraryTrace(mark), testSteps(1));
        QVERIFY(!k.USBportTest());
    }

    // The current card is read at every step: a handler that selects card 2 while the first box
    // is open moves the whole test, texts included, to card 2.
    void everyStepReadsTheCardNumberAnew()
    {
        SimCards().attach(1).attach(2);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBLanguage(TKarvex::German);
        openCards(k, {2, 1});
        app.fake.onBox = [&](const FakeBox &, int n) {
            if (n == 0)
                k.setUSBportAddr(2);
        };
        const int mark = logMark();
        k.setUSBportTest(true);
        QCOMPARE(libraryTrace(mark), testSteps(2));
        QVERIFY(
            app.fake.boxes[0].text.startsWith(QStringLiteral("Selbsttest von der USB-Karte: 1 ")));
        QVERIFY(app.fake.boxes[1].text.contains(QStringLiteral("an ihrer USB-Karte2\n\r")));
        QCOMPARE(SimCards::latch(1), 0xFFFFFFu);
    }

    // Freed by a handler in the middle of the test: the setter returns and touches nothing (a
    // touch is a use after free under ASan); the destructor closes the card.
    void freedDuringTheTest_data()
    {
        QTest::addColumn<bool>("inBox");
        QTest::addColumn<int>("at"); // box number or message round
        QTest::newRow("during a wait") << false << 100;
        QTest::newRow("in the first wait round") << false << 1;
        QTest::newRow("in the message round before the first box") << false << 0;
        QTest::newRow("while the 0 volt box is open") << true << 1;
        QTest::newRow("while the closing box is open") << true << 3;
    }
    void freedDuringTheTest()
    {
        QFETCH(bool, inBox);
        QFETCH(int, at);
        SimCards().attach(1);
        FakeAppScope app;
        int mark = -1;
        TComponent form;
        QPointer<TKarvex> k = new TKarvex(&form);
        TKarvex *raw = k.data();
        openCards(*raw, {1});
        auto free = [&](int n) {
            if (n == at && mark < 0) {
                mark = logMark();
                delete raw;
            }
        };
        if (inBox)
            app.fake.onBox = [&](const FakeBox &, int n) { free(n); };
        else
            app.fake.onProcess = free;
        raw->setUSBportTest(true);
        QVERIFY(!k);
        QVERIFY(mark >= 0);
        QCOMPARE(libraryTrace(mark).last(), QStringLiteral("close 1"));
        QCOMPARE(libraryTrace(mark).filter(QStringLiteral("write")), QStringList());
        QCOMPARE(SimCards::openHandles(), 0u);
    }
};

QTEST_GUILESS_MAIN(TestKarvexSelfTest)
#include "tst_karvex_selftest.moc"
