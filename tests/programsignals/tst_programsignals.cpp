// SIGTERM, SIGINT and SIGHUP (kill, Ctrl+C in the program's terminal, the terminal closing) end
// a window program as its close button does: the card it held is closed, free for the next
// program and driven no more, and the program ends by the signal. Each program runs as a process
// of its own on a bench of the test's own. The test bench and Demo 1 need a hand at their buttons
// to open a card: they run as drivers (ProgramDriver.h) made of the very window and entry.
#include "NamedBench.h"

#include <karvex/qlib32sim.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr uint32_t Card1 = 0;
constexpr int StartMs = 30000; // generous, for the sanitizer builds on a busy machine

enum Ready {
    SaysReady,  // prints "ready" (the drivers)
    HoldsCard1, // holds card 1 with every port an output (Demo 2 on its own)
    WindowIsUp, // has written its first widget dump (the panel, which opens no card)
};

bool heldBy(qint64 pid)
{
    QSimHolderInfo holder{};
    return QSimHolder(Card1, &holder) == QSIM_HOLDER_HELD && holder.pid == uint32_t(pid);
}

} // namespace

class TestProgramSignals : public QObject
{
    Q_OBJECT

    NamedBench bench;

private slots:
    void initTestCase() { QVERIFY(bench.setUp()); }
    void cleanup() { bench.leave(); }

    void signalClosesTheCardFirst_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("ready");
        QTest::addColumn<int>("signalNumber");

        const struct
        {
            const char *name;
            int number;
        } endings[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
        for (const auto &s : endings) {
            QTest::addRow("test bench driving, %s", s.name)
                << QStringLiteral(DRIVE_KARVEXTEST) << QStringList{"drive"} << int(SaysReady)
                << s.number;
            QTest::addRow("demo 1 driving, %s", s.name)
                << QStringLiteral(DRIVE_KARVEXDEMO1) << QStringList{"drive"} << int(SaysReady)
                << s.number;
            QTest::addRow("demo 2 counting, %s", s.name)
                << QStringLiteral(KARVEXDEMO2) << QStringList{} << int(HoldsCard1) << s.number;
            QTest::addRow("panel, %s", s.name)
                << QStringLiteral(KARVEXPANEL) << QStringList{} << int(WindowIsUp) << s.number;
        }
        // A box open over the window: an operation waits in it further down the call stack.
        // The boxes are closed as their OK button closes them, the self-test goes on to its
        // end, and then the window closes.
        QTest::newRow("test bench in its self-test's box, SIGTERM")
            << QStringLiteral(DRIVE_KARVEXTEST) << QStringList{"selftest"} << int(SaysReady)
            << SIGTERM;
        QTest::newRow("demo 1 in its self-test's box, SIGINT")
            << QStringLiteral(DRIVE_KARVEXDEMO1) << QStringList{"selftest"} << int(SaysReady)
            << SIGINT;
    }
    void signalClosesTheCardFirst()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, ready);
        QFETCH(int, signalNumber);
        QVERIFY(bench.use(QStringLiteral("signals")));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString dump = folder.filePath(QStringLiteral("dump.json"));

        QProcess process;
        QProcessEnvironment env = bench.environment();
        env.insert(QStringLiteral("KARVEX_WIDGET_DUMP"), dump);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
        const qint64 pid = process.processId();

        switch (Ready(ready)) {
        case SaysReady:
            QVERIFY(process.waitForReadyRead(StartMs));
            QCOMPARE(process.readLine().trimmed(), QByteArray("ready"));
            QVERIFY(heldBy(pid));
            break;
        case HoldsCard1:
            QTRY_VERIFY_WITH_TIMEOUT(heldBy(pid) && QSimDirectionMask(Card1) == 7, StartMs);
            break;
        case WindowIsUp:
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dump), StartMs);
            break;
        }
        const bool drives = QSimDirectionMask(Card1) != 0;
        QCOMPARE(drives, arguments != QStringList{"selftest"} && ready != WindowIsUp);

        QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
        QVERIFY2(process.waitForFinished(StartMs), "the program did not end");
        // Ended by the signal, as a shell expects of a program it sent one.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), signalNumber);

        QSimHolderInfo holder{};
        QCOMPARE(QSimHolder(Card1, &holder), int(QSIM_HOLDER_FREE));
        QCOMPARE(QSimDirectionMask(Card1), 0u);
        QCOMPARE(QSimLineLevels(Card1), 0xFFFFFFu); // every line pulled up, none driven
    }
};

QTEST_GUILESS_MAIN(TestProgramSignals)
#include "tst_programsignals.moc"
