// karvex mqtt as a process, as a broker and its subscribers see it: the built program bridges a
// bench of the test's own to a real mosquitto broker on a loopback port of the test's own.
#include "Broker.h"
#include "MqttClient.h"
#include "NamedBench.h"

#include <karvex/qlib32sim.h>

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

namespace {

const QString kCard1 = QStringLiteral("karvex/t/card1");

// What the bridge may hold at its peak. AddressSanitizer keeps up to 256 MiB of freed memory in
// quarantine on purpose, and its shadow besides: there the bound is theirs plus the same margin.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kPeakBoundKiB = (200 + 256 + 200) * 1024;
#else
constexpr qint64 kPeakBoundKiB = 200 * 1024;
#endif

// A field of /proc/PID/status, in KiB ("VmHWM:" for the peak resident memory).
qint64 statusKiB(qint64 pid, const QByteArray &field)
{
    // Reads the file whole and scans it line by line, so a line like "VmHWM:   12345 kB" gives
    // 12345: the text after the field name is trimmed and only its first blank-separated word is
    // taken.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    // -1 stands for an unreadable file, such as one whose process is gone, so a caller that
    // requires a value above 0 fails rather than passing.
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    // A field that no line starts with also gives -1.
    return -1;
}

// A plain MQTT client that records the newest payload of every topic it hears, so a test can poll
// for a value with QTRY_COMPARE.
struct Subscriber
{
    explicit Subscriber(quint16 port)
        : client([port] {
              MqttClient::Settings settings;
              settings.host = QStringLiteral("127.0.0.1");
              settings.port = port;
              // Retries after 50 ms, so a subscriber made just after the broker starts soon gets
              // in.
              settings.retryFirstMs = 50;
              return settings;
          }())
    {
        // The client is the context object, so this connection ends with the client; each new
        // message on a topic replaces the one stored before.
        QObject::connect(&client, &MqttClient::message, &client,
                         [this](const QString &topic, const QByteArray &payload, bool) {
                             last.insert(topic, payload);
                         });
        // Subscribes on every connected signal, so after a reconnect the wildcard subscription is
        // made again.
        QObject::connect(&client, &MqttClient::connected, &client,
                         [this] { client.subscribe(QStringLiteral("#"), 1); });
        client.start();
    }
    MqttClient client;
    QHash<QString, QByteArray> last;
};

} // namespace

class TestKarvexMqtt : public QObject
{
    Q_OBJECT

    NamedBench m_bench;
    // Replaced on each bridge() call and reset in cleanup(), so each test function starts with no
    // bridge process.
    std::unique_ptr<QProcess> m_bridge;
    // Standard error gathered across log() calls, since each read drains the process's buffer;
    // init() clears it.
    QByteArray m_log;

    // Returns only whether the process started; whether it reached the broker is left to the
    // calling test.
    bool bridge(quint16 port, const QStringList &options = {})
    {
        m_bridge = std::make_unique<QProcess>();
        // The bench's environment goes to the child, so the program finds the test's simulated
        // cards.
        m_bridge->setProcessEnvironment(m_bench.environment());
        // With node "t" the bridge publishes under karvex/t, the prefix every topic below uses.
        m_bridge->start(QStringLiteral(KARVEX_PROGRAM),
                        QStringList{QStringLiteral("mqtt"), QStringLiteral("--broker"),
                                    QStringLiteral("127.0.0.1:%1").arg(port),
                                    QStringLiteral("--node"), QStringLiteral("t")} +
                            options);
        return m_bridge->waitForStarted(20000);
    }
    // What the bridge wrote on standard error so far.
    QByteArray log()
    {
        // A short wait picks up output written just before the call without holding the test up.
        m_bridge->waitForReadyRead(10);
        m_log += m_bridge->readAllStandardError();
        return m_log;
    }

private slots:
    void initTestCase()
    {
        // Without mosquitto no test here can run, so the whole case is skipped.
        if (Broker::program().isEmpty())
            QSKIP("mosquitto is not installed (scripts/setup installs it)");
        QVERIFY(m_bench.setUp());
    }
    void init()
    {
        QVERIFY(m_bench.use(QStringLiteral("mqtt")));
        m_log.clear();
    }
    void cleanup()
    {
        // Still running when a test ends early: it is killed, so it cannot keep holding card 0
        // during the next test.
        if (m_bridge && m_bridge->state() != QProcess::NotRunning) {
            m_bridge->kill();
            m_bridge->waitForFinished(5000);
        }
        m_bridge.reset();
        m_bench.leave();
    }

    // Stopped by a signal: the cards and the bridge go offline and the card is let go.
    void signalPublishesOfflineAndClosesTheCard_data()
    {
        QTest::addColumn<int>("signalNumber");
        // Three signals, each expected to end the bridge through the same orderly path.
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void signalPublishesOfflineAndClosesTheCard()
    {
        QFETCH(int, signalNumber);
        Broker broker;
        QVERIFY(broker.start());
        Subscriber peer(broker.port());
        QVERIFY(bridge(broker.port()));
        // Card 1 reported online means the bridge has opened the card, so the holder check below
        // can expect it held.
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(kCard1 + QStringLiteral("/status")),
                                  QByteArray("online"), 10000);
        QSimHolderInfo holder{};
        QCOMPARE(QSimHolder(0, &holder), int(QSIM_HOLDER_HELD));

        ::kill(pid_t(m_bridge->processId()), signalNumber);
        QVERIFY(m_bridge->waitForFinished(10000));
        // A normal exit with code 0 shows the signal was handled, not left to kill the process.
        QCOMPARE(m_bridge->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_bridge->exitCode(), 0);
        // The node's own status topic turns offline too, not just the card's.
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(QStringLiteral("karvex/t/status")),
                                  QByteArray("offline"), 5000);
        QCOMPARE(peer.last.value(kCard1 + QStringLiteral("/status")), QByteArray("offline"));
        // The card is no longer held once the process is gone.
        QVERIFY(QSimHolder(0, &holder) != QSIM_HOLDER_HELD);
    }

    // The README's lines, with the broker's own clients: a subscriber sees the card, and two
    // publications make port 0 an output and drive line 5 low (the check left it latched high).
    void mosquittoClientsDriveALine()
    {
        const QString pub = QStandardPaths::findExecutable(QStringLiteral("mosquitto_pub"));
        const QString sub = QStandardPaths::findExecutable(QStringLiteral("mosquitto_sub"));
        if (pub.isEmpty() || sub.isEmpty())
            QSKIP("mosquitto-clients is not installed (scripts/setup installs it)");
        Broker broker;
        QVERIFY(broker.start());
        QVERIFY(bridge(broker.port()));
        const QString port = QString::number(broker.port());
        QProcess watcher;
        // -v prints "topic payload" lines, which the contains checks match; -W 20 ends the watcher
        // after 20 seconds even if the kill below is never reached.
        watcher.start(sub,
                      {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       port, QStringLiteral("-v"), QStringLiteral("-t"), QStringLiteral("karvex/#"),
                       QStringLiteral("-W"), QStringLiteral("20")});
        QVERIFY(watcher.waitForStarted(5000));
        QByteArray seen;
        // Output is appended to seen inside the condition, so lines read on earlier polls are
        // kept.
        QTRY_VERIFY_WITH_TIMEOUT(
            (seen += watcher.readAllStandardOutput()).contains("karvex/t/card1/status online"),
            20000);
        for (const auto &[topic, payload] :
             {std::pair{QStringLiteral("port/0/direction/set"), QStringLiteral("out")},
              std::pair{QStringLiteral("line/5/set"), QStringLiteral("0")}}) {
            QCOMPARE(QProcess::execute(pub, {QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("-p"), port, QStringLiteral("-t"),
                                             kCard1 + QLatin1Char('/') + topic,
                                             QStringLiteral("-m"), payload}),
                     0);
        }
        // A direction mask of 1 means port 0 alone is an output.
        QTRY_COMPARE_WITH_TIMEOUT(QSimDirectionMask(0), 1u, 10000);
        // 0x20 is bit 5, the line the second publication set to 0.
        QTRY_COMPARE_WITH_TIMEOUT(QSimOutputLatch(0) & 0x20u, 0u, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            (seen += watcher.readAllStandardOutput()).contains("karvex/t/card1/line/5 0"), 10000);
        watcher.kill();
        watcher.waitForFinished(5000);
    }

    // Killed outright: the broker tells the world through the last will.
    void killedBridgeIsShownOffline()
    {
        Broker broker;
        QVERIFY(broker.start());
        Subscriber peer(broker.port());
        QVERIFY(bridge(broker.port()));
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(QStringLiteral("karvex/t/status")),
                                  QByteArray("online"), 10000);
        // QProcess::kill sends SIGKILL, so the bridge gets no chance to publish; the offline
        // payload can only come from the broker's last will.
        m_bridge->kill();
        QVERIFY(m_bridge->waitForFinished(5000));
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(QStringLiteral("karvex/t/status")),
                                  QByteArray("offline"), 10000);
    }

    // A wrong password: one clear line and status 1, the password never in it.
    void wrongPasswordEnds()
    {
        // The broker accepts only user "bench" with its own password, which the file below does
        // not hold.
        Broker broker(QStringLiteral("bench"), QStringLiteral("right"));
        QVERIFY(broker.start());
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("s3cret-wrong\n");
        file.close();
        QVERIFY(bridge(broker.port(), {QStringLiteral("--username"), QStringLiteral("bench"),
                                       QStringLiteral("--password-file"), file.fileName()}));
        QVERIFY(m_bridge->waitForFinished(20000));
        // Status 1 marks a refused connection, unlike the 2 of a usage error.
        QCOMPARE(m_bridge->exitCode(), 1);
        const QByteArray text = log();
        QVERIFY2(text.contains("refused the connection"), text.constData());
        // None of the password file's text may reach the log.
        QVERIFY(!text.contains("s3cret"));
        QSimHolderInfo holder{};
        QVERIFY(QSimHolder(0, &holder) != QSIM_HOLDER_HELD);
    }

    // A client sending 10,000 commands as fast as it can: the last one wins, the bridge keeps
    // publishing, and its memory stays bounded.
    void floodOfCommands()
    {
        Broker broker;
        QVERIFY(broker.start());
        Subscriber peer(broker.port());
        QVERIFY(bridge(broker.port()));
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(kCard1 + QStringLiteral("/status")),
                                  QByteArray("online"), 10000);
        peer.client.publish(kCard1 + QStringLiteral("/port/0/direction/set"), "out", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(QSimDirectionMask(0), 1u, 5000);
        // 10,000 publications at QoS 0 go out without waiting, the load whose handling the bridge
        // must keep up with.
        for (int i = 0; i < 10000; ++i)
            peer.client.publish(kCard1 + QStringLiteral("/port/0/set"), QByteArray::number(i % 256),
                                0, false);
        // A last command at QoS 1 whose value, 0x5a, lies outside the low counts sent just before,
        // so seeing it latched shows the last command won.
        peer.client.publish(kCard1 + QStringLiteral("/port/0/set"), "0x5a", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(QSimOutputLatch(0) & 0xffu, 0x5au, 20000);
        QSimSetInputLevels(0, 0x00ffff);
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(kCard1 + QStringLiteral("/line/16")),
                                  QByteArray("0"), 10000);
        // VmHWM is the peak resident memory over the process's life, so the flood's peak counts
        // even if memory was freed since.
        const qint64 peak = statusKiB(m_bridge->processId(), "VmHWM:");
        QVERIFY2(peak > 0 && peak < kPeakBoundKiB, qPrintable(QString::number(peak)));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("qos 2") << QStringList{QStringLiteral("--qos"), QStringLiteral("2")};
        QTest::newRow("node with a blank")
            << QStringList{QStringLiteral("--node"), QStringLiteral("a b")};
        QTest::newRow("prefix with a wildcard")
            << QStringList{QStringLiteral("--prefix"), QStringLiteral("karvex/#")};
        QTest::newRow("unknown discovery")
            << QStringList{QStringLiteral("--discovery"), QStringLiteral("other")};
        QTest::newRow("password without user")
            << QStringList{QStringLiteral("--password-file"), QStringLiteral("/dev/null")};
    }
    // No broker is started: each bad option must end the program with status 2 before it takes
    // card 0.
    void usageErrors()
    {
        QFETCH(QStringList, options);
        QProcess process;
        process.setProcessEnvironment(m_bench.environment());
        process.start(QStringLiteral(KARVEX_PROGRAM),
                      QStringList{QStringLiteral("mqtt")} + options);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 2);
        QSimHolderInfo holder{};
        QVERIFY(QSimHolder(0, &holder) != QSIM_HOLDER_HELD);
    }
};

// Runs without a GUI, since every test drives separate processes.
QTEST_GUILESS_MAIN(TestKarvexMqtt)
#include "tst_karvexmqtt.moc"
