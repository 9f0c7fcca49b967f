// The player on a private bench: each change at its time, every round of a loop from a recording
// kept on disk, and a card pulled from under it, which the changes after it do not reach.
#include "Player.h"
#include "Recording.h"
#include "SimCards.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <limits>
#include <unistd.h>

namespace {

constexpr uint32_t kCard1 = 0;

// CSV rows read into a recording; memoryBytes small keeps its changes on disk.
Recording recordingOf(const QByteArray &rows, qsizetype memoryBytes = ChangeStore::kMemoryBytes)
{
    RecordingReader reader(memoryBytes);
    reader.feed(rows.constData(), rows.size());
    std::optional<Recording> recording = reader.finish();
    if (!recording)
        qFatal("no recording: %s", qPrintable(reader.error().message));
    return std::move(*recording);
}

// The events of card 1 after the given number, each as a letter and a value: i<hex> for outside
// levels this process set, p for a pull, a for a card plugged in.
QStringList storyAfter(uint64_t after)
{
    QStringList out;
    for (uint64_t seq = after + 1; seq <= QSimEventHead(); ++seq) {
        QSimEvent e{};
        if (!QSimEventAt(seq, &e) || e.card != kCard1)
            continue;
        if (e.kind == QSIM_EV_INPUTS && e.pid == uint32_t(::getpid()))
            out.append(QStringLiteral("i%1").arg(e.value, 0, 16));
        else if (e.kind == QSIM_EV_DETACH)
            out.append(QStringLiteral("p"));
        else if (e.kind == QSIM_EV_ATTACH)
            out.append(QStringLiteral("a"));
    }
    return out;
}

} // namespace

class TestPlayer : public QObject
{
    Q_OBJECT

    // Runs the player in this thread's event loop; false when it has not ended in 20 s.
    static bool play(Player &player, QEventLoop &loop)
    {
        QString error;
        if (!player.start(error))
            qFatal("no start: %s", qPrintable(error));
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
        deadline.start(20000);
        return player.ended() || loop.exec() == 0;
    }

private slots:
    void init() { SimCards().attach(1); }

    // How long a time takes at a speed, and every time too long to wait for as one.
    void scaledTimes_data()
    {
        QTest::addColumn<qint64>("ns");
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("scaled");
        const qint64 longest = Player::kLongestWaitNs;
        const qint64 tooLong = longest + 1;
        QTest::newRow("as it is") << qint64(1500) << 1.0 << qint64(1500);
        QTest::newRow("twice as fast") << qint64(1500) << 2.0 << qint64(750);
        QTest::newRow("a thousand times slower") << qint64(3) << 0.001 << qint64(3000);
        QTest::newRow("115 days, as it is")
            << qint64(9999999) * 1000000000 << 1.0 << qint64(9999999) * 1000000000;
        QTest::newRow("115 days, slowed to 317 years")
            << qint64(9999999) * 1000000000 << 0.001 << tooLong;
        QTest::newRow("the longest VCD time")
            << std::numeric_limits<qint64>::max() << 1.0 << tooLong;
        QTest::newRow("the longest VCD time, a thousand times faster")
            << std::numeric_limits<qint64>::max() << 1000.0 << qint64(9223372036854776);
        QTest::newRow("100 years") << longest << 1.0 << longest;
    }

    void scaledTimes()
    {
        QFETCH(qint64, ns);
        QFETCH(double, speed);
        QFETCH(qint64, scaled);
        QCOMPARE(qint64(Player::scaledNs(ns, speed)), scaled);
    }

    // A loop reads the recording from its first change each round, also from disk.
    void loopsFromDisk_data()
    {
        QTest::addColumn<qsizetype>("memoryBytes");
        QTest::newRow("in memory") << ChangeStore::kMemoryBytes;
        QTest::newRow("on disk") << qsizetype(64);
    }

    void loopsFromDisk()
    {
        QFETCH(qsizetype, memoryBytes);
        QByteArray rows;
        QStringList round;
        for (int i = 1; i <= 100; ++i) {
            rows += "0.0" + QByteArray::number(i).rightJustified(3, '0') + "," +
                    QByteArray::number(i) + "\n";
            round.append(QStringLiteral("i%1").arg(i, 0, 16));
        }
        Recording recording = recordingOf(rows, memoryBytes);
        QCOMPARE(recording.changes.onDisk(), memoryBytes == 64);
        QEventLoop loop;
        const uint64_t mark = QSimEventHead();
        Player player(kCard1, recording, 0xFFFFFF, 1.0, true, [] {});
        QTimer rounds;
        QObject::connect(&rounds, &QTimer::timeout, &loop, [&] {
            if (player.round() >= 3)
                loop.quit();
        });
        rounds.start(5);
        QVERIFY(play(player, loop));
        player.stop();
        const QStringList story = storyAfter(mark);
        QVERIFY(story.size() >= 3 * 100);
        for (qsizetype i = 0; i < story.size(); ++i)
            QCOMPARE(story[i], round[i % 100]);
        QCOMPARE(player.applied(), quint64(story.size()));
    }

    // A card pulled mid-play ends it: the changes that reached the card are those before the
    // pull in the bench's ring, and the player counts exactly those. A card plugged back in is
    // a fresh one, which the rest of the recording was not meant for.
    void endsWhenTheCardIsPulled_data()
    {
        QTest::addColumn<bool>("back");
        QTest::newRow("pulled") << false;
        QTest::newRow("pulled and plugged back in") << true;
    }

    void endsWhenTheCardIsPulled()
    {
        QFETCH(bool, back);
        QByteArray rows;
        for (int i = 0; i < 400; ++i)
            rows += "0." + QByteArray::number(i).rightJustified(4, '0') + "," +
                    QByteArray::number(i + 1) + "\n";
        Recording recording = recordingOf(rows); // a change each 0.1 ms for 40 ms
        QEventLoop loop;
        const uint64_t mark = QSimEventHead();
        Player player(kCard1, recording, 0xFFFFFF, 1.0, false, [&loop] { loop.quit(); });
        QTimer pull;
        pull.setSingleShot(true);
        QObject::connect(&pull, &QTimer::timeout, &loop, [back] {
            QSimDetach(kCard1);
            if (back)
                QSimAttach(kCard1);
        });
        pull.start(10);
        QVERIFY(play(player, loop));
        QVERIFY(player.pulled());
        QVERIFY(!player.done());
        QStringList story = storyAfter(mark);
        const qsizetype pulledAt = story.indexOf(QStringLiteral("p"));
        QVERIFY2(pulledAt > 0 && pulledAt < 399, qPrintable(story.join(' ')));
        QCOMPARE(player.applied(), quint64(pulledAt));
        // Nothing more once it was seen: at most the change being made at that moment.
        QVERIFY2(story.size() - pulledAt <= (back ? 3 : 2), qPrintable(story.join(' ')));
    }

    // A card that is not there when the play starts takes no change.
    void aCardAlreadyPulledTakesNothing()
    {
        SimCards().detach(1);
        Recording recording = recordingOf("0,1\n0.001,2\n");
        QEventLoop loop;
        Player player(kCard1, recording, 0xFFFFFF, 1.0, false, [&loop] { loop.quit(); });
        QVERIFY(play(player, loop));
        QVERIFY(player.pulled());
        QCOMPARE(player.applied(), 0u);
    }
};

QTEST_GUILESS_MAIN(TestPlayer)
#include "tst_player.moc"
