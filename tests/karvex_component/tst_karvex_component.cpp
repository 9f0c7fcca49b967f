// The card component as a component: construction, published properties and what a window
// description stores, the card-number setter, loading, the cancel request, destruction, and
// freeing the component from inside its own boxes and message rounds.
#include "FakeAppServices.h"
#include "KarvexProbe.h"
#include <karvex/StoredValues.h>

#include <QMetaProperty>
#include <QPointer>
#include <QTest>
#include <climits>

using namespace karvex;

namespace {

// What a window description does: construct, mark loading, apply the stored values in
// declaration order through the write paths, then Loaded.
void loadStored(TKarvex &k, const QVariantMap &stored)
{
    // Loading is set before any stored value is written, so every write path sees the component as
    // loading.
    k.setLoading(true);
    const QMetaObject *meta = k.metaObject();
    // Starting at propertyOffset skips the inherited QObject properties and leaves the component's
    // own in declaration order.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const char *name = meta->property(i).name();
        if (stored.contains(QLatin1String(name)))
            QVERIFY(k.setProperty(name, stored.value(QLatin1String(name))));
    }
    // Loaded comes last, after every stored value is in.
    k.Loaded();
}

// The trace without the probes of card numbers that have no card.
QStringList presentCardSteps(int from = 0)
{
    QStringList steps = libraryTrace(from);
    // Absent card numbers log as "open N none"; dropping them leaves only the calls on present
    // cards.
    steps.removeIf([](const QString &s) { return s.endsWith(QLatin1String(" none")); });
    return steps;
}

} // namespace

class TestKarvexComponent : public QObject
{
    Q_OBJECT

private slots:
    void constructionDefaults()
    {
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        // Construction calls nothing in the library and, as the last check shows, posts no event.
        QCOMPARE(QSimCallCount(), 0u);
        QCOMPARE(k.property("About").toString(), QStringLiteral("1.0.1.7"));
        QCOMPARE(k.property("USBLanguage").value<TKarvex::TQUSBLanguage>(), TKarvex::English);
        QCOMPARE(k.property("USBportactive").toBool(), false);
        QCOMPARE(k.property("USBportconnect").value<TKarvex::TQUSBConnect>(), TKarvex::auto_);
        QCOMPARE(k.property("USBportAddr").toInt(), 1);
        for (const char *p : {"USBPortAllCMD", "USBPort0CMD", "USBPort1CMD", "USBPort2CMD"})
            QCOMPARE(k.property(p).value<TKarvex::TQUSBcommand>(), TKarvex::qinput);
        QCOMPARE(k.property("USBportTest").toBool(), false);
        QCOMPARE(k.property("USBprocess").toBool(), false);
        QCOMPARE(KarvexProbe::instanceName(k), QStringLiteral("SELF TKarvex"));
        // The connect enumeration must take one byte and the card info 264 bytes.
        QCOMPARE(sizeof(TKarvex::TQUSBConnect), size_t(1));
        QCOMPARE(sizeof(TKarvex::TCardSlot().CardInfo), size_t(264));
        QVERIFY(app.fake.events.isEmpty());
    }

    void publishedPropertiesAndWhatIsStored()
    {
        TKarvex k(nullptr);
        const QMetaObject *meta = k.metaObject();
        QStringList names;
        QStringList storedAuto;
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            names << QLatin1String(meta->property(i).name());
            if (isPropertyStored(&k, meta->property(i).name()))
                storedAuto << names.last();
        }
        QCOMPARE(names, QStringList({"About", "USBLanguage", "USBportactive", "USBportconnect",
                                     "USBportAddr", "USBPortAllCMD", "USBPort0CMD", "USBPort1CMD",
                                     "USBPort2CMD", "USBportTest", "USBprocess"}));
        // About, USBprocess and USBportconnect at its default auto_ are the properties left out of
        // what is stored.
        QCOMPARE(storedAuto,
                 QStringList({"USBLanguage", "USBportactive", "USBportAddr", "USBPortAllCMD",
                              "USBPort0CMD", "USBPort1CMD", "USBPort2CMD", "USBportTest"}));
        QStringList saved;
        // storedValues yields exactly the stored properties, in the same order.
        for (const StoredValue &value : storedValues(&k))
            saved << QLatin1String(value.property);
        QCOMPARE(saved, storedAuto);
        k.setUSBportconnect(TKarvex::user);
        // Once connect differs from auto_ it is stored as well.
        QVERIFY(isPropertyStored(&k, "USBportconnect"));
        QVERIFY(!isPropertyStored(&k, "Name"));
        QVERIFY(!isPropertyStored(&k, "NoSuchProperty"));
        QVERIFY(!meta->property(meta->indexOfProperty("About")).isWritable());
        QVERIFY(!meta->property(meta->indexOfProperty("USBprocess")).isWritable());
        // The property system refuses a write to the read-only busy flag.
        QVERIFY(!k.setProperty("USBprocess", true));
    }

    void cardNumberSetter_data()
    {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("expected");
        QTest::newRow("in range") << 5 << 5;
        QTest::newRow("last card") << 8 << 8;
        QTest::newRow("first card") << 1 << 1;
        // Any number outside 1 to 8 selects card 1 rather than keeping the earlier card 3.
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("9") << 9 << 1;
        QTest::newRow("-1") << -1 << 1;
        QTest::newRow("INT_MIN") << INT_MIN << 1;
        QTest::newRow("INT_MAX") << INT_MAX << 1;
    }
    void cardNumberSetter()
    {
        QFETCH(int, written);
        QFETCH(int, expected);
        SimCards().attach(3);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBportAddr(3);
        QVERIFY(k.setProperty("USBportAddr", written));
        QCOMPARE(k.USBportAddr(), expected);
        QCOMPARE(QSimCallCount(), 0u); // selecting opens and closes nothing
        QVERIFY(app.fake.boxes.isEmpty());
    }

    // While an activation runs (here: its check-failure box is open) the number stays.
    void cardNumberIgnoredWhileBusy()
    {
        SimCards().attach(2).stuckLow(2, 0x10);
        FakeAppScope app;
        TKarvex k(nullptr);
        int seen = 0;
        app.fake.onBox = [&](const FakeBox &, int) {
            // The write inside the box is ignored, so card 2, the one being checked, stays
            // selected.
            k.setUSBportAddr(5);
            seen = k.USBportAddr();
        };
        k.setUSBportactive(true);
        QCOMPARE(app.fake.boxes.size(), 1);
        QCOMPARE(seen, 2);
        // Once the activation has returned, the same write is taken.
        k.setUSBportAddr(5);
        QCOMPARE(k.USBportAddr(), 5);
    }

    void cancelWhileIdleDoesNothing()
    {
        SimCards().attach(1);
        FakeAppScope app;
        TKarvex k(nullptr);
        // With nothing running, a cancel shows no box.
        k.CancelProcess();
        QVERIFY(app.fake.events.isEmpty());
        // No abort request is left behind to refuse the next activation.
        openCards(k, {1});
        QCOMPARE(libraryTrace(), passingCheck(1));
    }

    void loading_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QStringList>("steps");
        // Present cards 3 and 1, taken from the high end, each opened and closed without a check.
        const QStringList probe = {"open 3", "close 3", "open 1", "close 1"};
        // These stored values lead to two probe rounds over the present cards.
        QTest::newRow("usual values: every card probed twice")
            << QVariantMap{{"USBportactive", false}, {"USBportAddr", 1}} << probe + probe;
        QTest::newRow("user mode stored: probed once, then the stored card closed")
            << QVariantMap{{"USBportactive", false},
                           {"USBportconnect", int(TKarvex::user)},
                           {"USBportAddr", 3}}
            << probe;
        // A stored active value runs a search that opens and checks 3 and then 1; both are closed
        // again, leaving no handle.
        QTest::newRow("active stored: opened and checked, then closed again")
            << QVariantMap{{"USBportactive", true}, {"USBportAddr", 1}}
            << passingCheck(3) + passingCheck(1) + QStringList{"close 3", "close 1"};
    }
    void loading()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QStringList, steps);
        SimCards().attach(1).attach(3);
        FakeAppScope app;
        TComponent form;
        TKarvex k(&form);
        loadStored(k, stored);
        QCOMPARE(presentCardSteps(), steps);
        QCOMPARE(SimCards::openHandles(), 0u);
        QVERIFY(app.fake.boxes.isEmpty());
        // After loading connect reads auto_ in every row, also when user was stored.
        QCOMPARE(k.USBportconnect(), TKarvex::auto_);
        QVERIFY(!KarvexProbe::cardVerified(k));
        // Loaded clears the loading state.
        QVERIFY(!k.componentState().testFlag(TComponent::csLoading));
    }

    void destroyWithoutCardsCallsNothing()
    {
        SimCards().attach(1);
        FakeAppScope app;
        auto *k = new TKarvex(nullptr);
        delete k;
        // Without open cards the destructor calls nothing in the library, yet it still runs 8
        // message rounds.
        QCOMPARE(QSimCallCount(), 0u);
        QCOMPARE(app.fake.processCount, 8);
    }

    // Highest slot first; closing a card that is not current switches the current card's ports
    // to input and leaves the closed card's directions as they were.
    void destroyClosesEveryCard()
    {
        SimCards().attach(1).attach(2);
        FakeAppScope app;
        auto *k = new TKarvex(nullptr);
        openCards(*k, {2});
        k->setUSBPortAllCMD(TKarvex::qoutput);
        openCards(*k, {1});
        k->setUSBPortAllCMD(TKarvex::qoutput);
        const int mark = logMark();
        delete k;
        QCOMPARE(libraryTrace(mark),
                 QStringList({"dirs 1 6", "dirs 1 4", "dirs 1 0", "close 2", "close 1"}));
        // Card 2's mask stays 7: its outputs are not switched back when it is closed while card 1
        // is current.
        QCOMPARE(SimCards::mask(2), 7u);
        QCOMPARE(SimCards::openHandles(), 0u);
        QCOMPARE(app.fake.processCount, 8);
    }

    // The component freed from inside one of its own boxes while an operation runs further
    // down the stack: no wait, every card closed, and the operation returns touching nothing.
    // (Under ASan a touch is a use after free.)
    void freedInsideItsOwnBox_data()
    {
        QTest::addColumn<TKarvex::TQUSBConnect>("mode");
        QTest::addColumn<int>("card"); // current when it starts; a search opens what it finds
        QTest::addColumn<bool>("cancelInFirstBox");
        // Index of the box, counted from 0, inside which the component is deleted.
        QTest::addColumn<int>("freeInBox");
        QTest::addColumn<QStringList>("stepsAfterBox");
        const auto search = TKarvex::auto_;
        const auto user = TKarvex::user;
        // The search reaches card 5 first, its check fails on the held-low line, and the component
        // is freed in that box; 5 is closed and 3 is never reached.
        QTest::newRow("check failure during a search")
            << search << 1 << false << 0 << QStringList{"close 5"};
        // The cancel in the failure box brings up a second box, and the component is freed there.
        QTest::newRow("busy box of a cancel during a search")
            << search << 1 << true << 1 << QStringList{"close 5"};
        // Card 2 is absent, so the only box reports no card and nothing is left to close.
        QTest::newRow("no-card box of a user activation")
            << user << 2 << false << 0 << QStringList{};
        QTest::newRow("check failure of a user activation")
            << user << 5 << false << 0 << QStringList{"close 5"};
    }
    void freedInsideItsOwnBox()
    {
        QFETCH(TKarvex::TQUSBConnect, mode);
        QFETCH(int, card);
        QFETCH(bool, cancelInFirstBox);
        QFETCH(int, freeInBox);
        QFETCH(QStringList, stepsAfterBox);
        SimCards().attach(5).attach(3).stuckLow(5, 0x800000);
        FakeAppScope app;
        int mark = -1;
        TComponent form;
        // The QPointer turns null on deletion; the raw pointer lets the handler reach the object
        // and delete it.
        QPointer<TKarvex> k = new TKarvex(&form);
        TKarvex *raw = k.data();
        app.fake.onBox = [&](const FakeBox &, int n) {
            if (n == 0 && cancelInFirstBox)
                raw->CancelProcess();
            if (n == freeInBox) {
                // The component is freed while busy.
                QVERIFY(raw->USBprocess());
                mark = logMark();
                delete raw;
            }
        };
        raw->setUSBportconnect(mode);
        raw->setUSBportAddr(card);
        raw->setUSBportactive(true);
        QVERIFY(!k);
        // A mark of 0 or more shows the deletion happened inside a box.
        QVERIFY(mark >= 0);
        QCOMPARE(libraryTrace(mark), stepsAfterBox);
        QCOMPARE(SimCards::openHandles(), 0u);
        // No wait was taken, neither while freeing nor on the way back up the stack.
        QCOMPARE(app.fake.sleepCount, 0);
    }

    // A sibling freed while the component is busy: its removal notification must not wait.
    void removalNotificationWhileBusyDoesNotWait()
    {
        SimCards().attach(2).stuckLow(2, 1);
        FakeAppScope app;
        TComponent form;
        TKarvex k(&form);
        // Owned by the same form, so deleting it inside the box sends the busy component a removal
        // notification.
        auto *sibling = new TComponent(&form);
        bool busyWhenRemoved = false;
        app.fake.onBox = [&](const FakeBox &, int) {
            busyWhenRemoved = k.USBprocess();
            delete sibling;
        };
        k.setUSBportactive(true);
        QVERIFY(busyWhenRemoved);
        QCOMPARE(app.fake.sleepCount, 0);
        QVERIFY(!k.USBprocess());
    }

    // A handler running in the destructor's message rounds cannot open a card again.
    void noCardReopenedWhileBeingDestroyed()
    {
        SimCards().attach(1).attach(2);
        FakeAppScope app;
        auto *k = new TKarvex(nullptr);
        openCards(*k, {1, 2});
        // Each message round of the destructor tries to activate a card and to switch the test on.
        app.fake.onProcess = [&](int) {
            k->setUSBportactive(true);
            k->setUSBportTest(true);
        };
        delete k;
        // Those tries leave no card open and show no box.
        QCOMPARE(SimCards::openHandles(), 0u);
        QVERIFY(app.fake.boxes.isEmpty());
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestKarvexComponent)
#include "tst_karvex_component.moc"
