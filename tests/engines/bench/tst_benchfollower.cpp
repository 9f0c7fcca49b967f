// The bench follower on the test's private bench: every event of its card in order with the state
// it leaves, nothing of other cards, and a run the ring no longer holds reported as a gap.
#include "BenchFollower.h"
#include "SimCards.h"

#include <QTest>

class TestBenchFollower : public QObject
{
    Q_OBJECT

private slots:
    void followsItsCardInOrder()
    {
        SimCards cards;
        cards.attach(1).attach(2);
        BenchFollower follower(0);
        follower.start();
        cards.inputs(1, 0xfffffe).inputs(2, 0).inputs(1, 0xfffffc).detach(1);
        QList<uint32_t> kinds;
        QList<uint32_t> levels;
        uint64_t lastTime = 0;
        bool ordered = true;
        follower.poll(
            [&](const QSimEvent &event, const karvex::CardState &after) {
                QCOMPARE(event.card, 0u);
                ordered = ordered && event.timeNs >= lastTime;
                lastTime = event.timeNs;
                kinds.append(event.kind);
                levels.append(after.levels() & 0xffffffu);
            },
            [](uint64_t, uint64_t) { QFAIL("gap"); },
            [](const QString &what) { QFAIL(qPrintable(what)); });
        QCOMPARE(kinds, (QList<uint32_t>{QSIM_EV_INPUTS, QSIM_EV_INPUTS, QSIM_EV_DETACH}));
        QCOMPARE(levels.mid(0, 2), (QList<uint32_t>{0xfffffeu, 0xfffffcu}));
        QVERIFY(ordered);
    }

    // More events than the ring keeps between two polls: the follower says how many it missed.
    void reportsWhatTheRingDropped()
    {
        SimCards cards;
        cards.attach(1);
        BenchFollower follower(0);
        follower.start();
        for (uint32_t i = 0; i < QSIM_EVENT_CAPACITY + 10; ++i)
            cards.inputs(1, i & 0xffffffu);
        uint64_t missed = 0;
        uint64_t seen = 0;
        follower.poll([&](const QSimEvent &, const karvex::CardState &) { ++seen; },
                      [&](uint64_t, uint64_t count) { missed += count; }, [](const QString &) {});
        QVERIFY(missed >= 10);
        QCOMPARE(missed + seen, uint64_t(QSIM_EVENT_CAPACITY + 10));
    }
};

QTEST_GUILESS_MAIN(TestBenchFollower)
#include "tst_benchfollower.moc"
