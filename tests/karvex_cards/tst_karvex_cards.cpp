// Opening, checking and closing cards, port directions and the 24-line word, checked against
// the simulated library's call log; and handlers that run while one of the component's boxes is
// open.
#include "FakeAppServices.h"
#include "KarvexProbe.h"

#include <QTest>
#include <functional>

using namespace karvex;

using Cmd = TKarvex::TQUSBcommand;
// What a handler does with the component while one of its boxes is open.
using Handler = std::function<void(TKarvex &)>;

namespace {

// The first line of a box: enough to tell the codes apart and see the card number (German).
QString firstLine(const FakeBox &box)
{
    // Only the text before the first line break is kept, so a box with several lines is compared
    // by its first line alone; a text without a break comes back whole.
    return box.text.section(QLatin1Char('\n'), 0, 0);
}

// Every box these tests provoke for card 2 under German messages must start with this line,
// whether it reports no card, a rejected check or a second activation.
const QString kNotStarted2 = QStringLiteral("System konnte die USB - Karte : 2 nicht starten.");

// One write of a direction property, by name; the value is a command ordinal, in range or not.
struct DirectionWrite
{
    // Handed to setProperty, so each write goes through the published property's write path and
    // its range handling.
    const char *property;
    // An int rather than the enumeration, so that ordinals past it (3, 200, 255 in the rows) can
    // be written and shown to be dropped.
    int value;
};

} // namespace

// Each slot builds its own SimCards, FakeAppScope and component, and compares the simulated
// library's call log, sliced with logMark, against the calls it expects.
class TestKarvexCards : public QObject
{
    Q_OBJECT

private slots:
    // User mode, card 2 selected, German messages.
    void userActivation_data()
    {
        QTest::addColumn<bool>("attached");
        // How many times true is written to USBportactive; only the calls made by the last write
        // are compared.
        QTest::addColumn<int>("writes");
        QTest::addColumn<QStringList>("lastSteps");
        QTest::addColumn<QList<uint32_t>>("boxFlags");
        QTest::addColumn<bool>("active");
        QTest::addColumn<uint32_t>("handles");
        // One write opens card 2 and runs the full check, which passes: no box, active, one
        // handle.
        QTest::newRow("healthy card: opened and checked")
            << true << 1 << passingCheck(2) << QList<uint32_t>{} << true << 1u;
        // The open finds nothing, logged as "open 2 none"; an information box reports it and no
        // handle stays open.
        QTest::newRow("no card: information box")
            << false << 1 << QStringList{"open 2 none"}
            << QList<uint32_t>{karvex::BoxFlag::IconInformation} << false << 0u;
        // Writing true again to an active card closes it instead of reopening it: the last write
        // logs only "close 2", shows an information box and leaves no handle.
        QTest::newRow("second activation closes the card")
            << true << 2 << QStringList{"close 2"}
            << QList<uint32_t>{karvex::BoxFlag::IconInformation} << false << 0u;
    }
    void userActivation()
    {
        QFETCH(bool, attached);
        QFETCH(int, writes);
        QFETCH(QStringList, lastSteps);
        QFETCH(QList<uint32_t>, boxFlags);
        QFETCH(bool, active);
        QFETCH(uint32_t, handles);
        SimCards cards;
        if (attached)
            cards.attach(2);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBLanguage(TKarvex::German);
        k.setUSBportconnect(TKarvex::user);
        k.setUSBportAddr(2);
        int mark = 0;
        for (int i = 0; i < writes; ++i) {
            // The mark is taken again before each write, so after the loop libraryTrace(mark)
            // holds only the last write's calls.
            mark = logMark();
            QVERIFY(k.setProperty("USBportactive", true));
        }
        QCOMPARE(libraryTrace(mark), lastSteps);
        QCOMPARE(app.fake.boxFlags(), boxFlags);
        for (const FakeBox &box : app.fake.boxes)
            QCOMPARE(firstLine(box), kNotStarted2);
        QCOMPARE(k.property("USBportactive").toBool(), active);
        // In every row the busy flag is clear again once the write returns.
        QVERIFY(!k.USBprocess());
        QCOMPARE(SimCards::openHandles(), handles);
        // Every port an input: the check leaves an open card so, and a closed one reads so.
        QCOMPARE(k.USBPortAllCMD(), TKarvex::qinput);
        QCOMPARE(k.USBPort1CMD(), TKarvex::qinput);
        // The simulated direction mask is 0, so no port of card 2 is left as an output by the
        // check or by the close.
        QCOMPARE(SimCards::mask(2), 0u);
    }

    // A card whose lines do not all read back high is rejected and keeps its handle until a
    // user-mode deactivation; only then is it tried again.
    void rejectedCard()
    {
        // One line of card 2 is held low, so the check reads back a line that is not high.
        SimCards().attach(2).stuckLow(2, 0x10);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBLanguage(TKarvex::German);
        k.setUSBportconnect(TKarvex::user);
        k.setUSBportAddr(2);

        k.setUSBportactive(true);
        // The rejected check makes the same library calls as a passing one; only the value read
        // back differs.
        QCOMPARE(libraryTrace(), passingCheck(2));
        // A rejection is shown with a warning icon, unlike the information icon used when no card
        // is found.
        QCOMPARE(app.fake.boxFlags(), QList<uint32_t>{karvex::BoxFlag::IconWarning});
        QCOMPARE(firstLine(app.fake.boxes[0]), kNotStarted2);
        QVERIFY(!k.USBportactive());
        // The card is inactive, yet its handle stays open.
        QCOMPARE(SimCards::openHandles(), 1u);

        int mark = logMark();
        k.setUSBportactive(true);
        // With the rejected handle still open, writing true calls nothing in the library; an
        // information box is added and the handle count stays 1.
        QCOMPARE(libraryTrace(mark), QStringList());
        QCOMPARE(app.fake.boxFlags().last(), karvex::BoxFlag::IconInformation);
        QCOMPARE(SimCards::openHandles(), 1u);

        mark = logMark();
        k.setUSBportactive(false);
        // Only this user-mode deactivation closes the kept handle.
        QCOMPARE(libraryTrace(mark), QStringList{"close 2"});

        // The simulation numbers cards from 0, so index 1 is card 2; its held-low line is released
        // before the retry.
        QSimSetStuckLow(1, 0);
        mark = logMark();
        k.setUSBportactive(true);
        // With the handle gone the card is opened and checked from scratch, and now passes without
        // a new box.
        QCOMPARE(libraryTrace(mark), passingCheck(2));
        QVERIFY(k.USBportactive());
        QCOMPARE(app.fake.boxes.size(), 2);
    }

    // Opening without the check sends no direction and drives nothing, whatever the lines read
    // or the card was left with; the card is then usable and closes as a checked one does.
    void openWithoutCheck_data()
    {
        QTest::addColumn<QString>("before"); // what happened to card 2 before
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<uint32_t>>("boxFlags");
        const QList<uint32_t> noBox;
        QTest::newRow("inputs pulled low")
            << "low" << true << QStringList{"open 2", "info"} << noBox;
        // Another program opens card 2 through the raw library, latches 0xA5, makes port 0 an
        // output and closes again, so the card starts with a mask and latch the component did not
        // set.
        QTest::newRow("left an output by another program")
            << "output" << true << QStringList{"open 2", "info"} << noBox;
        QTest::newRow("no card") << "absent" << false << QStringList{"open 2 none"}
                                 << QList<uint32_t>{karvex::BoxFlag::IconInformation};
        // Card 2 is already open and checked from a user activation, so opening it again needs no
        // library call.
        QTest::newRow("already open and checked") << "checked" << true << QStringList{} << noBox;
        // The earlier activation rejected the card but kept its handle; OpenWithoutCheck reuses
        // that handle without a call and reports success, and the only box is the earlier warning.
        QTest::newRow("rejected by the check, handle kept")
            << "rejected" << true << QStringList{} << QList<uint32_t>{karvex::BoxFlag::IconWarning};
    }
    void openWithoutCheck()
    {
        QFETCH(QString, before);
        QFETCH(bool, opened);
        QFETCH(QStringList, steps);
        QFETCH(QList<uint32_t>, boxFlags);
        SimCards cards;
        if (before != u"absent")
            cards.attach(2);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBLanguage(TKarvex::German);
        k.setUSBportconnect(TKarvex::user);
        if (before == u"output") {
            const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 1);
            QAPIExtWriteDO32(handle, 0, 0x0000A5, 0);
            QAPIExtSpecial(handle, QAPI_JOB_PORT_DIRECTIONS, 1, 0);
            QAPIExtCloseCard(handle);
        } else if (before == u"checked" || before == u"rejected") {
            cards.stuckLow(2, before == u"rejected" ? 0x10 : 0);
            k.setUSBportAddr(2);
            k.setUSBportactive(true);
        }
        cards.inputs(2, 0x00FF0F);
        // Latch and mask are taken just before the open, so the comparisons below show that it
        // neither drives nor switches any line.
        const uint32_t latch = SimCards::latch(2);
        const uint32_t mask = SimCards::mask(2);
        const int mark = logMark();

        QCOMPARE(k.OpenWithoutCheck(2), opened);
        QCOMPARE(libraryTrace(mark), steps);
        QCOMPARE(app.fake.boxFlags(), boxFlags);
        if (!boxFlags.isEmpty())
            QCOMPARE(firstLine(app.fake.boxes.last()), kNotStarted2);
        // Card 2 becomes current in every row, also when no card was found.
        QCOMPARE(k.USBportAddr(), 2);
        QCOMPARE(k.USBportactive(), opened);
        QCOMPARE(SimCards::latch(2), latch);
        QCOMPARE(SimCards::mask(2), mask);
        if (!opened)
            return;
        // The component reports all ports as inputs, even in the "output" row where the card still
        // has port 0 as an output.
        QCOMPARE(k.USBPortAllCMD(), TKarvex::qinput);
        // In the "output" row port 0's byte comes from the latched 0xA5 and the rest from the
        // inputs 0x00FF0F, giving 0x00FFA5.
        QCOMPARE(k.ReadPorts() & 0xFFFFFFu, before == u"output" ? 0x00FFA5u : 0x00FF0Fu);
        // Again: already open, nothing happens.
        int again = logMark();
        QVERIFY(k.OpenWithoutCheck(2));
        QCOMPARE(libraryTrace(again), QStringList());
        // The close switches back what was switched since.
        k.setUSBPortAllCMD(TKarvex::qoutput);
        again = logMark();
        k.setUSBportactive(false);
        // Masks 6, 4 and 0 clear ports 0, 1 and 2 in that order, one call per port, before the
        // handle is closed.
        QCOMPARE(libraryTrace(again), QStringList({"dirs 2 6", "dirs 2 4", "dirs 2 0", "close 2"}));
        QVERIFY(!k.USBportactive());
        // No handle stays, also in the "rejected" row whose handle had been kept since the failed
        // check.
        QCOMPARE(SimCards::openHandles(), 0u);
    }

    // Unswitched, the card closes without a direction sent, also when the component goes.
    void uncheckedCardClosesWithoutSwitching()
    {
        SimCards().attach(3);
        FakeAppScope app;
        const int mark = logMark();
        {
            TKarvex k(nullptr);
            // Opened without the check and never switched, the card is closed at scope end with no
            // direction call.
            QVERIFY(k.OpenWithoutCheck(3));
            k.WritePorts(0x123456);
        }
        QCOMPARE(libraryTrace(mark), QStringList({"open 3", "info", "write 3 123456", "close 3"}));
        QCOMPARE(SimCards::openHandles(), 0u);
        // There is no card 9; the call returns false and shows no box.
        QVERIFY(!TKarvex(nullptr).OpenWithoutCheck(9));
        QVERIFY(app.fake.boxes.isEmpty());
    }

    void autoSearch()
    {
        // The component starts in auto_ mode, so writing true searches card numbers from 8 down to
        // 1.
        SimCards().attach(1).attach(3);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBportactive(true);
        const QStringList none = {"open 8 none", "open 7 none", "open 6 none", "open 5 none",
                                  "open 4 none"};
        // Absent numbers are only probed; each present card is opened and checked, both stay open,
        // and card 1, found last, ends current.
        QCOMPARE(libraryTrace(),
                 none + passingCheck(3) + QStringList{"open 2 none"} + passingCheck(1));
        QCOMPARE(k.USBportAddr(), 1);
        QVERIFY(k.USBportactive());
        QVERIFY(KarvexProbe::cardVerified(k));
        // Card 3 reads as active once selected because the search left it open.
        k.setUSBportAddr(3);
        QVERIFY(k.USBportactive());

        // A second search closes every card it finds open.
        const int mark = logMark();
        k.setUSBportactive(true);
        // The second search closes each open card it reaches, with no check or direction call, and
        // shows no box.
        QCOMPARE(libraryTrace(mark), none + QStringList({"close 3", "open 2 none", "close 1"}));
        QCOMPARE(SimCards::openHandles(), 0u);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    void autoDeactivationProbesEachCardOnce()
    {
        // In search mode a deactivation opens and closes each present card once, without the
        // check, so the line held low on card 3 raises no box and the selected number 2 stays.
        SimCards().attach(1).attach(3).stuckLow(3, 1);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBportAddr(2);
        k.setUSBportactive(false);
        QStringList steps = libraryTrace();
        steps.removeIf([](const QString &s) { return s.endsWith(QLatin1String(" none")); });
        QCOMPARE(steps, QStringList({"open 3", "close 3", "open 1", "close 1"}));
        QCOMPARE(SimCards::openHandles(), 0u);
        QCOMPARE(k.USBportAddr(), 2);
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // A search that finds card 3 only leaves it open and current, and reads and writes reach it.
    void searchFindingOnlyCard3LeavesItUsable()
    {
        SimCards().attach(3);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBportactive(true);
        QCOMPARE(k.USBportAddr(), 3);
        QVERIFY(k.USBportactive());
        // Simulation index 2 is card 3.
        QSimSetInputLevels(2, 0x00123456);
        QCOMPARE(k.ReadPorts(), 0x00123456u);
        k.setUSBPortAllCMD(TKarvex::qoutput);
        k.WritePorts(0x5A5A5A);
        QCOMPARE(SimCards::latch(3), 0x5A5A5Au);
        QCOMPARE(KarvexProbe::accessError(k), 0);
    }

    // Closing the current card refuses reads and writes on it, not on other open cards.
    void closingOneCardLeavesTheOthersUsable()
    {
        SimCards().attach(1).attach(2);
        FakeAppScope app;
        TKarvex k(nullptr);
        // Both cards are open; the deactivation below closes only the current one.
        openCards(k, {1, 2});
        QSimSetInputLevels(0, 0x00ABCDEF);
        k.setUSBportactive(false);
        const int mark = logMark();
        // With the current card closed, a read returns 0 and a write only sets the access error;
        // neither reaches the library.
        QCOMPARE(k.ReadPorts(), 0u);
        k.WritePorts(1);
        QCOMPARE(KarvexProbe::accessError(k), 1);
        QCOMPARE(libraryTrace(mark), QStringList());

        k.setUSBportAddr(1);
        // Card 1 is still open, so selecting it is enough for reads and writes to reach it again.
        QCOMPARE(k.ReadPorts(), 0x00ABCDEFu);
        k.WritePorts(0x77);
        QCOMPARE(SimCards::latch(1), 0x77u);
        QCOMPARE(KarvexProbe::accessError(k), 0);
    }

    void nothingOpen()
    {
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        for (const char *p : {"USBPortAllCMD", "USBPort0CMD", "USBPort1CMD", "USBPort2CMD"}) {
            // The property system takes each write, but with no card open the value does not stick
            // and qinput reads back.
            QVERIFY(k.setProperty(p, QVariant::fromValue(TKarvex::qoutput)));
            QCOMPARE(k.property(p).value<Cmd>(), TKarvex::qinput);
        }
        QCOMPARE(k.ReadPorts(), 0u);
        QCOMPARE(KarvexProbe::accessError(k), 1);
        k.WritePorts(0xFFFFFF);
        QCOMPARE(KarvexProbe::accessError(k), 1);
        // Not even an open was tried.
        QCOMPARE(QSimCallCount(), 0u);
    }

    // Writes to the direction properties of a freshly opened card 1 (all inputs).
    void directions_data()
    {
        QTest::addColumn<QList<DirectionWrite>>("writes");
        // The mask sent with each direction call, one bit per port, bit 0 for port 0.
        QTest::addColumn<QList<uint32_t>>("masksSent");
        QTest::addColumn<QList<int>>("readBack"); // All, P0, P1, P2
        QTest::addColumn<uint32_t>("cardMask");
        const char *all = "USBPortAllCMD";
        const char *p0 = "USBPort0CMD";
        const char *p1 = "USBPort1CMD";
        const char *p2 = "USBPort2CMD";
        const int none = TKarvex::qnone;
        const int in = TKarvex::qinput;
        const int out = TKarvex::qoutput;
        using Writes = QList<DirectionWrite>;
        using Commands = QList<int>;

        // All ports to output takes one call per port, in the order 0, 1, 2, each adding its bit:
        // 1, 3, 7.
        const QList<uint32_t> allOut = {1, 3, 7};
        QTest::newRow("all to output")
            << Writes{{all, out}} << allOut << Commands{out, out, out, out} << 7u;
        QTest::newRow("then port 2 input") << Writes{{all, out}, {p2, in}} << allOut + QList{3u}
                                           << Commands{out, out, out, in} << 3u;
        QTest::newRow("then port 1 input") << Writes{{all, out}, {p1, in}} << allOut + QList{5u}
                                           << Commands{out, out, in, out} << 5u;
        // Port 2 is already an input, yet writing input to it sends mask 3 again.
        QTest::newRow("unchanged port value resends the mask")
            << Writes{{p0, out}, {p1, out}, {p2, in}} << QList<uint32_t>{1, 3, 3}
            << Commands{in, out, out, in} << 3u;
        QTest::newRow("unchanged all-ports value calls nothing")
            << Writes{{all, in}} << QList<uint32_t>{} << Commands{in, in, in, in} << 0u;
        // After port 1 goes input the all-ports value still reads qoutput, so writing qoutput to
        // it again counts as unchanged and sends nothing.
        QTest::newRow("all-ports value is not updated by single ports")
            << Writes{{all, out}, {p1, in}, {all, out}} << allOut + QList{5u}
            << Commands{out, out, in, out} << 5u;
        // From mask 5, all ports to input goes port by port: 4, 4 (port 1 already clear, sent
        // anyway), 0; output then rebuilds 1, 3, 7.
        QTest::newRow("input then output makes all outputs again")
            << Writes{{all, out}, {p1, in}, {all, in}, {all, out}}
            << allOut + QList<uint32_t>{5, 4, 4, 0, 1, 3, 7} << Commands{out, out, out, out} << 7u;
        // qnone on port 0 resends the current mask 7 and reads back as qnone, while the card keeps
        // port 0 an output.
        QTest::newRow("none records and keeps the direction")
            << Writes{{all, out}, {p0, none}} << allOut + QList{7u} << Commands{out, none, out, out}
            << 7u;
        QTest::newRow("none to all ports")
            << Writes{{all, out}, {all, none}} << allOut + QList<uint32_t>{7, 7, 7}
            << Commands{none, none, none, none} << 7u;
        // Ordinals past the enumeration make no call and change nothing that reads back.
        QTest::newRow("ordinals past the enumeration are dropped")
            << Writes{{all, out}, {p0, 3}, {all, 200}, {p2, 255}} << allOut
            << Commands{out, out, out, out} << 7u;
    }
    void directions()
    {
        QFETCH(QList<DirectionWrite>, writes);
        QFETCH(QList<uint32_t>, masksSent);
        QFETCH(QList<int>, readBack);
        QFETCH(uint32_t, cardMask);
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        openCards(k, {1});
        const int mark = logMark();
        for (const DirectionWrite &w : writes)
            QVERIFY(k.setProperty(w.property, w.value));
        QStringList expected;
        for (uint32_t m : masksSent)
            expected << QStringLiteral("dirs 1 %1").arg(m);
        QCOMPARE(libraryTrace(mark), expected);
        const QList<int> got = {int(k.USBPortAllCMD()), int(k.USBPort0CMD()), int(k.USBPort1CMD()),
                                int(k.USBPort2CMD())};
        QCOMPARE(got, readBack);
        QCOMPARE(SimCards::mask(1), cardMask);
    }

    void transfersPassAll32Bits()
    {
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        openCards(k, {1});
        // Index 0 is card 1; the top byte lies past the 24 lines and must still arrive.
        QSimSetInputLevels(0, 0xAB123456u);
        const int mark = logMark();
        QCOMPARE(k.ReadPorts(), 0xAB123456u);
        k.WritePorts(0xDEADBEEFu); // ports are inputs: the write is passed on all the same
        QCOMPARE(libraryTrace(mark), QStringList({"read 1", "write 1 deadbeef"}));
        QCOMPARE(SimCards::latch(1), 0xDEADBEEFu);
    }

    // A search over cards 8 (healthy), 7 (a line stuck low) and 4 (healthy); the handler runs
    // while the check failure of card 7 is shown.
    void handlerInsideACheckFailureBox_data()
    {
        QTest::addColumn<Handler>("handler");
        QTest::addColumn<QStringList>("handlerSteps");
        QTest::addColumn<bool>("busyAfterHandler");
        QTest::addColumn<bool>("searchGoesOn");
        QTest::addColumn<QList<uint32_t>>("boxFlags");
        const QList<uint32_t> checkFailure = {karvex::BoxFlag::IconWarning};
        // The cancel brings up a second warning box and leaves busy set until the search unwinds;
        // no card after 7 is tried.
        QTest::newRow("cancel stops the search after this card")
            << Handler([](TKarvex &k) { k.CancelProcess(); }) << QStringList{} << true << false
            << checkFailure + QList{karvex::BoxFlag::IconWarning};
        // The activation is refused and clears busy, and the search stops after card 7.
        QTest::newRow("user activation is refused and clears busy") << Handler([](TKarvex &k) {
            k.setUSBportconnect(TKarvex::user);
            k.setUSBportactive(true);
        }) << QStringList{} << false << false << checkFailure;
        // Closes card 7 from inside its box, clears busy and ends the search.
        QTest::newRow("user deactivation closes the current card") << Handler([](TKarvex &k) {
            k.setUSBportconnect(TKarvex::user);
            k.setUSBportactive(false);
        }) << QStringList{"close 7"} << false << false << checkFailure;
        // A search-mode write while the search runs calls nothing, leaves busy set and lets the
        // search go on.
        QTest::newRow("search write is ignored")
            << Handler([](TKarvex &k) { k.setUSBportactive(false); }) << QStringList{} << true
            << true << checkFailure;
        // Card 7 was rejected, so a read gives 0 and the write calls nothing.
        QTest::newRow("reads and writes act on the card current now (rejected 7)")
            << Handler([](TKarvex &k) {
                   QCOMPARE(k.ReadPorts(), 0u);
                   k.WritePorts(0x123);
               })
            << QStringList{} << true << true << checkFailure;
    }
    void handlerInsideACheckFailureBox()
    {
        QFETCH(Handler, handler);
        QFETCH(QStringList, handlerSteps);
        QFETCH(bool, busyAfterHandler);
        QFETCH(bool, searchGoesOn);
        QFETCH(QList<uint32_t>, boxFlags);
        // The search finds card 8 healthy, rejects 7 with a warning box, then goes on to 4.
        SimCards().attach(8).attach(7).attach(4).stuckLow(7, 0x100);
        FakeAppScope app;
        TKarvex k(nullptr);
        QStringList seen;
        bool busyAfter = !busyAfterHandler; // fails unless the handler ran
        app.fake.onBox = [&](const FakeBox &, int n) {
            // Only the first box, the failure of card 7, runs the handler.
            if (n != 0)
                return;
            QCOMPARE(k.USBportAddr(), 7);
            const int mark = logMark();
            handler(k);
            seen = libraryTrace(mark);
            busyAfter = k.USBprocess();
        };
        k.setUSBportactive(true);
        QCOMPARE(seen, handlerSteps);
        QCOMPARE(busyAfter, busyAfterHandler);
        QCOMPARE(app.fake.boxFlags(), boxFlags);
        // Whether the search went on shows in the probes after card 7: 6 probed as absent and 4
        // opened.
        QCOMPARE(libraryTrace().contains(QStringLiteral("open 4")), searchGoesOn);
        QCOMPARE(libraryTrace().contains(QStringLiteral("open 6 none")), searchGoesOn);
        QVERIFY(!k.USBprocess());
        QCOMPARE(SimCards::latch(8), 0xFFFFFFu); // only the check wrote to card 8

        // Neither busy flag nor abort request is left behind to refuse the next activation.
        k.setUSBportconnect(TKarvex::user);
        // Card 8 is still open from the search, so this activation starts by closing it, which
        // shows nothing left behind refused it.
        k.setUSBportAddr(8);
        const int mark = logMark();
        k.setUSBportactive(true);
        QCOMPARE(libraryTrace(mark).value(0), QStringLiteral("close 8"));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestKarvexCards)
#include "tst_karvex_cards.moc"
