// The 1 ms timer: when it ticks, that turning it off stops it at once, that ticks never overlap,
// and that destroying or rewiring it from its own handler leaves nothing behind.
#include <karvex/Timer.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>

class TestTimer : public QObject
{
    Q_OBJECT

private slots:
    // The timer ticks only with all three: enabled, an interval, a handler.
    void ticksOnlyWhenComplete_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<uint>("interval");
        QTest::addColumn<bool>("ticks");
        QTest::newRow("enabled, 1 ms") << true << 1u << true;
        QTest::newRow("disabled") << false << 1u << false;
        QTest::newRow("interval 0") << true << 0u << false;
    }
    void ticksOnlyWhenComplete()
    {
        QFETCH(bool, enabled);
        QFETCH(uint, interval);
        QFETCH(bool, ticks);
        TTimer timer;
        QVERIFY(!timer.isTicking()); // enabled but no handler yet
        timer.setEnabled(enabled);
        timer.setInterval(interval);
        int count = 0;
        timer.setOnTimer([&count](QObject *sender) {
            QVERIFY(qobject_cast<TTimer *>(sender));
            ++count;
        });
        if (ticks) {
            QTRY_VERIFY(count >= 5);
        } else {
            QTest::qWait(30);
            QCOMPARE(count, 0);
        }
    }

    void disablingStopsAtOnce()
    {
        TTimer timer;
        timer.setInterval(1);
        int count = 0;
        timer.setOnTimer([&](QObject *) {
            if (++count == 3)
                timer.setEnabled(false);
        });
        QTRY_COMPARE(count, 3);
        QTest::qWait(30);
        QCOMPARE(count, 3);

        // Turned on again it counts on; turned off from outside it stops too.
        timer.setEnabled(true);
        QTRY_VERIFY(count > 5);
        timer.setEnabled(false);
        const int stoppedAt = count;
        QTest::qWait(30);
        QCOMPARE(count, stoppedAt);
    }

    // A handler that runs a nested event loop (as a message box does) is not entered again by
    // the ticks that come due meanwhile; they are dropped, and ticking resumes afterwards.
    void ticksNeverOverlap()
    {
        TTimer timer;
        timer.setInterval(1);
        int count = 0;
        int depth = 0;
        int deepest = 0;
        int countAfterNestedLoop = -1;
        timer.setOnTimer([&](QObject *) {
            ++count;
            deepest = std::max(deepest, ++depth);
            if (count == 1) {
                QEventLoop nested;
                QTimer::singleShot(40, &nested, &QEventLoop::quit);
                nested.exec();
                countAfterNestedLoop = count;
            }
            --depth;
        });
        QTRY_VERIFY(count >= 5);
        QCOMPARE(countAfterNestedLoop, 1);
        QCOMPARE(deepest, 1);
    }

    // Destroying the timer while it runs, or from its own handler, and replacing the handler
    // from inside it, leave nothing behind that a later tick could touch (checked under ASan).
    void destroyedOrRewiredWhileTicking()
    {
        auto *timer = new TTimer;
        timer->setInterval(1);
        int count = 0;
        timer->setOnTimer([&count, timer](QObject *) {
            if (++count == 2)
                delete timer;
        });
        QTRY_COMPARE(count, 2);
        QTest::qWait(20);
        QCOMPARE(count, 2);

        TTimer rewired;
        rewired.setInterval(1);
        QList<int> seen;
        const QString big(1000, u'x'); // a capture the handler owns on the heap
        rewired.setOnTimer([&, big](QObject *) {
            seen << int(big.size());
            rewired.setOnTimer([&](QObject *) { seen << 0; });
        });
        QTRY_VERIFY(seen.size() >= 3);
        QCOMPARE(seen.first(), 1000);
        QCOMPARE(seen.last(), 0);

        auto *running = new TTimer;
        running->setInterval(1);
        running->setOnTimer([](QObject *) {});
        QTest::qWait(5);
        delete running;
        QTest::qWait(10);
    }
};

QTEST_GUILESS_MAIN(TestTimer)
#include "tst_timer.moc"
