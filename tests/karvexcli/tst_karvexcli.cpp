// The command-line tool as a user runs it: each verb is the built program started as a process on
// a bench of the test's own, and the test reads that bench to see what reached the card, what the
// program printed and how it ended.
#include "SimCards.h"
#include "simbench.h"
#include <karvex/qlib32sim.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

constexpr uint32_t kCard1 = 0;

struct Result
{
    int status = -1;
    QString out;
    QString err;

    QStringList outLines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    QStringList errLines() const { return err.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

QJsonObject json(const QString &line)
{
    return QJsonDocument::fromJson(line.toUtf8()).object();
}

// Every event of one card (and of the whole bench) after the given number.
QList<QSimEvent> eventsAfter(uint64_t after, uint32_t card = kCard1)
{
    QList<QSimEvent> out;
    const uint64_t head = QSimEventHead();
    for (uint64_t seq = after + 1; seq <= head; ++seq) {
        QSimEvent e{};
        if (QSimEventAt(seq, &e) && (e.card == card || e.card == QSIM_ALL_CARDS))
            out.append(e);
    }
    return out;
}

// The values of the events of one kind, in order: the words written, the outside levels set...
QList<uint32_t> valuesIn(const QList<QSimEvent> &events, uint32_t kind)
{
    QList<uint32_t> out;
    for (const QSimEvent &e : events)
        if (e.kind == kind)
            out.append(e.value);
    return out;
}

QList<uint32_t> writesIn(const QList<QSimEvent> &events)
{
    return valuesIn(events, QSIM_EV_WRITE);
}

// "o" open, "c" close, "w<hex>" write, "d<mask>" direction: the story of a card in one string.
QString story(const QList<QSimEvent> &events)
{
    QStringList words;
    for (const QSimEvent &e : events) {
        switch (e.kind) {
        case QSIM_EV_OPEN:
            words.append(QStringLiteral("o"));
            break;
        case QSIM_EV_CLOSE:
            words.append(QStringLiteral("c"));
            break;
        case QSIM_EV_WRITE:
            words.append(QStringLiteral("w%1").arg(e.value, 0, 16));
            break;
        case QSIM_EV_DIRECTION:
            words.append(QStringLiteral("d%1").arg(e.value));
            break;
        default:
            break;
        }
    }
    return words.join(QLatin1Char(' '));
}

// The opening check of every open: all ports out one by one, all lines high, all back in.
const QString kOpeningCheck = QStringLiteral("o d1 d3 d7 wffffff d6 d4 d0");

bool holdsCard(uint32_t card = kCard1)
{
    QSimHolderInfo holder{};
    return QSimHolder(card, &holder) == QSIM_HOLDER_HELD;
}

// A value change dump as a reader sees it: per time stamp, the 24 lines and the port directions
// after that stamp's changes.
struct Sample
{
    qint64 time;
    uint32_t lines;
    uint32_t mask;
};

std::optional<QList<Sample>> readVcd(const QByteArray &text)
{
    const QList<QByteArray> tokens = text.simplified().split(' ');
    QHash<QByteArray, int> lineOf;      // identifier -> line 0..23
    QHash<QByteArray, int> directionOf; // identifier -> port 0..2
    QList<Sample> samples;
    Sample now{-1, 0, 0};
    bool body = false;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QByteArray &t = tokens[i];
        if (t == "$var" && i + 4 < tokens.size()) {
            const QByteArray id = tokens[i + 3];
            const QByteArray name = tokens[i + 4];
            if (name.startsWith("bit"))
                lineOf[id] = name.mid(3).toInt();
            else if (name.startsWith("dir"))
                directionOf[id] = name.mid(3).toInt();
            i += 4;
        } else if (t == "$enddefinitions") {
            body = true;
        } else if (t.startsWith('$') && t != "$dumpvars" && t != "$end" && !body) {
            while (i < tokens.size() && tokens[i] != "$end") // $date, $comment, ...: skipped
                ++i;
        } else if (body && t.startsWith('#')) {
            if (now.time >= 0)
                samples.append(now);
            now.time = t.mid(1).toLongLong();
        } else if (body && (t.startsWith('0') || t.startsWith('1')) && t.size() > 1) {
            const QByteArray id = t.mid(1);
            const uint32_t on = t[0] == '1' ? 1 : 0;
            if (lineOf.contains(id))
                now.lines = (now.lines & ~(1u << lineOf[id])) | (on << lineOf[id]);
            else if (directionOf.contains(id))
                now.mask = (now.mask & ~(1u << directionOf[id])) | (on << directionOf[id]);
        } else if (body && t.startsWith('b')) {
            ++i; // a vector and its identifier: the single bits say the same
        }
    }
    if (now.time >= 0)
        samples.append(now);
    if (lineOf.size() != 24 || directionOf.size() != 3)
        return std::nullopt;
    return samples;
}

// The values the lines took, each once, in order.
QList<uint32_t> valuesOf(const QList<Sample> &samples)
{
    QList<uint32_t> out;
    for (const Sample &s : samples)
        if (out.isEmpty() || out.last() != s.lines)
            out.append(s.lines);
    return out;
}

// How many values of a capture of `karvex count` make the run 0, 1, 2, ... with none skipped.
// The opening check passes through 0 too; the counter's 0 is the last.
qsizetype counterRun(const QList<uint32_t> &values)
{
    const qsizetype zero = values.lastIndexOf(0u);
    qsizetype n = 0;
    while (zero > 0 && zero + n < values.size() && values[zero + n] == uint32_t(n))
        ++n;
    return n;
}

// The samples at which the lines took a new value, the first included.
QList<Sample> changesOf(const QList<Sample> &samples)
{
    QList<Sample> out;
    for (const Sample &s : samples)
        if (out.isEmpty() || out.last().lines != s.lines)
            out.append(s);
    return out;
}

QList<uint32_t> inputsIn(const QList<QSimEvent> &events)
{
    return valuesIn(events, QSIM_EV_INPUTS);
}

// The bench file of a named bench, mapped a second time to damage it as a stray program could.
class BenchFile
{
public:
    explicit BenchFile(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return;
        void *p =
            ::mmap(nullptr, sizeof(simbench::Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED)
            m_bench = static_cast<simbench::Layout *>(p);
    }
    ~BenchFile()
    {
        if (m_bench)
            ::munmap(m_bench, sizeof(simbench::Layout));
    }
    BenchFile(const BenchFile &) = delete;
    BenchFile &operator=(const BenchFile &) = delete;

    simbench::Layout *operator->() const { return m_bench; }
    explicit operator bool() const { return m_bench != nullptr; }

    // An entry that passes every check of the ring but what it says, made the newest.
    void forge(const QSimEvent &e)
    {
        simbench::Event &entry = m_bench->events[e.seq & (simbench::kEventCapacity - 1)];
        entry.seq.store(e.seq | simbench::kBusy);
        entry.timeNs.store(e.timeNs);
        entry.kind.store(e.kind);
        entry.card.store(e.card);
        entry.value.store(e.value);
        entry.extra.store(e.extra);
        entry.pid.store(e.pid);
        entry.check.store(
            simbench::checkOf(e.seq, e.timeNs, e.kind, e.card, e.value, e.extra, e.pid));
        entry.seq.store(e.seq);
        m_bench->eventHead.store(e.seq);
    }

private:
    simbench::Layout *m_bench = nullptr;
};

} // namespace

class TestKarvexCli : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;
    QString m_bench;
    int m_benches = 0;

    // The karvex processes and this test share a bench that nobody else knows.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KARVEX_BENCH"), m_bench);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        return env;
    }

    // inChild runs in the new process before karvex starts there.
    QProcess *start(const QStringList &arguments, const std::function<void()> &inChild = {})
    {
        auto *process = new QProcess(this);
        process->setProcessEnvironment(environment());
        if (inChild)
            process->setChildProcessModifier(inChild);
        process->start(QStringLiteral(KARVEX_PROGRAM), arguments);
        if (!process->waitForStarted())
            qWarning("karvex did not start: %s", qPrintable(process->errorString()));
        return process;
    }

    static Result finish(QProcess *process, int timeoutMs = 30000)
    {
        Result r;
        if (!process->waitForFinished(timeoutMs))
            process->kill();
        process->waitForFinished();
        r.status = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        r.out = QString::fromUtf8(process->readAllStandardOutput());
        r.err = QString::fromUtf8(process->readAllStandardError());
        process->deleteLater();
        return r;
    }

    Result karvex(const QStringList &arguments, const QByteArray &input = {})
    {
        QProcess *process = start(arguments);
        process->write(input);
        process->closeWriteChannel();
        return finish(process);
    }

    // Waits until what the process wrote to the channel, gathered in seen, holds text the
    // given number of times.
    static bool waitForOutput(QProcess *process, QByteArray &seen, const QByteArray &text,
                              QProcess::ProcessChannel channel = QProcess::StandardOutput,
                              int times = 1)
    {
        QDeadlineTimer deadline(20000);
        while (seen.count(text) < times && !deadline.hasExpired()) {
            process->setReadChannel(channel);
            process->waitForReadyRead(50);
            seen += process->readAll();
        }
        return seen.count(text) >= times;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // The library names bench files after this folder, here as in the programs.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    // Each test on a fresh bench of its own: card 1 attached and healthy.
    void init()
    {
        m_bench =
            QStringLiteral("cli-%1-%2").arg(QCoreApplication::applicationPid()).arg(++m_benches);
        QVERIFY(QSimUseBench(m_bench.toUtf8().constData()));
    }

    void cleanup()
    {
        const QString path = QString::fromUtf8(QSimBenchPath());
        QSimUseBench("private");
        QFile::remove(path);
    }

    void usageErrorsTouchNoCard_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        const auto row = [](const char *name, QStringList arguments, const char *says) {
            QTest::newRow(name) << arguments << QString::fromUtf8(says);
        };
        row("no verb", {}, "no verb given");
        row("unknown verb", {"blink", "1"}, "unknown verb 'blink'");
        row("card 0", {"get", "0"}, "card '0' is not a card number: cards are numbered 1 to 8");
        row("card 9", {"set", "9", "1"}, "cards are numbered 1 to 8");
        row("card in words", {"watch", "one"}, "cards are numbered 1 to 8");
        row("value not a number", {"set", "1", "12ab"}, "value '12ab' is not a number");
        row("value 0x alone", {"set", "1", "0x"}, "is not a number");
        row("value with a fraction", {"set", "1", "1.5"}, "is not a number");
        row("value past 24 bits", {"set", "1", "0x1000000"}, "allowed is 0 to 16777215");
        row("value past 24 bits, decimal", {"set", "1", "16777216"}, "does not fit");
        row("value past 8 bits on a port", {"set", "1", "256", "--port", "0"},
            "allowed is 0 to 255");
        row("port 3", {"get", "1", "--port", "3"}, "ports are 0, 1 and 2");
        row("port in words", {"set", "1", "1", "--port", "x"}, "ports are 0, 1 and 2");
        row("direction word", {"dir", "1", "up"}, "give in or out");
        row("two directions", {"dir", "1", "in", "out"}, "give one (in or out)");
        row("--dir word", {"get", "1", "--dir", "sideways"}, "give in or out");
        row("language", {"get", "1", "--lang", "fr"}, "give en or de");
        row("negative seconds", {"set", "1", "1", "--seconds", "-1"}, "is not a duration");
        row("seconds in words", {"count", "1", "--seconds", "soon"}, "is not a duration");
        row("interval 0", {"watch", "1", "--interval", "0"}, "from 1 to 60000");
        row("count 0", {"watch", "1", "--count", "0"}, "whole number from 1");
        row("unknown option", {"get", "1", "--bogus"},
            "karvex get: unknown option '--bogus' (karvex get --help)");
        row("value missing", {"set", "1"}, "VALUE|LINE=LEVEL... is missing");
        row("one argument too many", {"list", "1"}, "unexpected argument '1'");
        // Every number that does not fit says so alike, however large, and a negative one is a
        // number, not an option.
        row("value below 0", {"set", "1", "-1"}, "value '-1' does not fit: allowed is 0 to");
        row("value past 64 bits", {"set", "1", "99999999999999999999"},
            "value '99999999999999999999' does not fit: allowed is 0 to");
        row("negative card", {"get", "-1"}, "card '-1' is not a card number");
        row("option before the verb, unknown", {"-verbose", "list"},
            "karvex list: unknown option '-verbose' (karvex list --help)");
        row("an option without its value", {"get", "1", "--port"},
            "karvex get: missing value after '--port' (karvex get --help)");
        // A bare decimal word: line 5 to a user of the GPIO tools, the value 5 to karvex. Neither
        // is guessed; 0x and LINE=LEVEL say which.
        row("a line or a value", {"set", "1", "5"},
            "karvex set: '5' is a line or a value: give 5=1 (or 5=0) to drive line 5 alone, 0x5 "
            "to drive the value on all 24 lines");
        row("line 0 or the value 0", {"set", "1", "0", "--seconds", "0"}, "give 0=1 (or 0=0)");
        row("a decimal value", {"set", "1", "255"}, "value '255' is decimal: give it as 0xff");
        // What outside text holds that a terminal would act on is shown, not sent.
        row("escapes in an argument", {"get", "\x1b]0;owned\x07\x1b[2J"},
            "card '\\e]0;owned\\x07\\e[2J' is not a card number");
        row("a line break in an argument", {"bench", "plug\nx"}, "unknown action 'plug\\nx'");
        row("a right-to-left override in an argument", {"watch", "1\u202e32"},
            "card '1\\u{202e}32' is not a card number");
        row("line 24", {"get", "1", "24"}, "line '24' is not a line number: lines are numbered 0");
        row("lines and --port", {"get", "1", "0", "--port", "0"}, "give lines or --port");
        row("level 2", {"set", "1", "5=2"}, "level '2' for line 5 is not a level: give 0 or 1");
        row("a value among levels", {"set", "1", "5=1", "0x55"}, "'0x55' is not LINE=LEVEL");
        row("a line twice", {"set", "1", "5=1", "5=0"}, "line 5 is given twice");
        row("levels and --port", {"set", "1", "5=1", "--port", "0"}, "LINE=LEVEL or --port");
        row("--lines empty", {"watch", "1", "--lines", ","}, "--lines ',' names no line");
        row("--lines 24", {"watch", "1", "--lines", "0,24"}, "--lines '0,24' names no lines");
        row("--lines none", {"watch", "1", "--lines", "none"}, "--lines 'none' names no line");
        row("--edges word", {"watch", "1", "--edges", "up"}, "give rising, falling or both");
        row("--bus without --vcd", {"probe", "1", "--bus"}, "give --vcd FILE");
        row("--vcd without a name", {"probe", "1", "--vcd", "", "--seconds", "0"},
            "--vcd needs the name of the file to write");
        row("--gtkw without --vcd", {"probe", "1", "--gtkw", "a.gtkw"}, "give --vcd FILE");
        row("--gtkw on the capture", {"probe", "1", "--vcd", "a.vcd", "--gtkw", "./a.vcd"},
            "--gtkw and --vcd name the same file");
        row("probe: a program without --", {"probe", "1", "true"},
            "unexpected argument 'true': a program to run under the probe comes after --");
        row("probe: --seconds and a program", {"probe", "1", "--seconds", "1", "--", "true"},
            "--seconds and a program both end the recording");
        row("bench without an action", {"bench"}, "ACTION is missing");
        row("bench, unknown action", {"bench", "shake"}, "unknown action 'shake': the actions are");
        row("bench reset with an argument", {"bench", "reset", "now"},
            "karvex bench: unexpected argument 'now': usage: karvex bench reset");
        // The actions' argument counts are checked as the verbs' are, by the same words.
        row("bench plug without its card", {"bench", "plug"},
            "karvex bench: CARD is missing: usage: karvex bench plug CARD");
        row("bench inputs without its value", {"bench", "inputs", "1"},
            "karvex bench: VALUE is missing: usage: karvex bench inputs CARD VALUE");
        row("a verb's argument too many", {"dir", "1", "in", "in", "in", "in"},
            "karvex dir: unexpected argument 'in': usage: karvex dir CARD in|out [in|out in|out] "
            "[options]");
        // Each action takes only its own options.
        row("bench show --force", {"bench", "show", "--force"},
            "karvex bench: show takes no --force: usage: karvex bench show");
        row("bench plug --lines", {"bench", "plug", "1", "--lines", "0-3"},
            "karvex bench: plug takes no --lines: usage: karvex bench plug CARD");
        row("bench reset --lines", {"bench", "reset", "--lines", "1"}, "reset takes no --lines");
        row("bench inputs --force", {"bench", "inputs", "1", "0x0", "--force"},
            "inputs takes no --force");
    }

    void usageErrorsTouchNoCard()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        const uint64_t before = QSimEventHead();
        const Result r = karvex(arguments);
        QCOMPARE(r.status, 2);
        QCOMPARE(r.out, QString());
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QCOMPARE(QSimEventHead(), before);
    }

    // get drives nothing: no direction is sent and no line written unless --dir or --check asks.
    // Outputs read back the latch, which a fresh bench leaves at 0 and the check at all high.
    void getReadsTheLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("story");
        QTest::newRow("all lines") << QStringList{"get", "1"} << "0xffffff"
                                   << "o c";
        QTest::newRow("port 1") << QStringList{"get", "1", "--port", "1"} << "0xff"
                                << "o c";
        QTest::newRow("hex numbers") << QStringList{"get", "0x1", "--port", "0x2"} << "0xff"
                                     << "o c";
        QTest::newRow("lines by number") << QStringList{"get", "1", "23", "0"} << "1 1"
                                         << "o c";
        QTest::newRow("all outputs") << QStringList{"get", "1", "--dir", "out"} << "0x000000"
                                     << "o d1 d3 d7 d6 d4 d0 c";
        QTest::newRow("port 0 output, given for that port")
            << QStringList{"get", "1", "--port", "0", "--dir", "out"} << "0x00"
            << "o d1 d0 c";
        QTest::newRow("each port")
            << QStringList{"get", "1", "--dir", "in", "--dir", "out", "--dir", "in"} << "0xff00ff"
            << "o d0 d2 d2 d0 c";
        QTest::newRow("checked") << QStringList{"get", "1", "--check"} << "0xffffff"
                                 << kOpeningCheck + " c";
        QTest::newRow("checked, then an output")
            << QStringList{"get", "1", "--check", "--dir", "out"} << "0xffffff"
            << kOpeningCheck + " d1 d3 d7 d6 d4 d0 c";
    }

    void getReadsTheLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, printed);
        QFETCH(QString, story);
        const uint64_t before = QSimEventHead();

        const Result r = karvex(arguments);
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, printed + QLatin1Char('\n'));
        QCOMPARE(r.err, QString());
        QCOMPARE(::story(eventsAfter(before)), story);
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
        QVERIFY(!holdsCard());
    }

    // Lines that something outside holds low: the card opens for reading and nothing is driven,
    // as the probe sees it; with --check it is refused as before.
    void getReadsInputsInUse()
    {
        QSimSetInputLevels(kCard1, 0x00FF0F);
        QProcess *probe = start({"probe", "1"});
        QByteArray seen;
        QVERIFY(waitForOutput(probe, seen, "start"));

        const Result all = karvex({"get", "1"});
        QCOMPARE(all.status, 0);
        QCOMPARE(all.out, QStringLiteral("0x00ff0f\n"));
        QCOMPARE(all.err, QString());
        const Result two = karvex({"get", "1", "0", "4"});
        QCOMPARE(two.status, 0);
        QCOMPARE(two.out, QStringLiteral("1 0\n"));
        const Result asJson = karvex({"get", "1", "4", "0", "--json"});
        QCOMPARE(json(asJson.out).value("lines").toObject(), QJsonObject({{"0", 1}, {"4", 0}}));
        QVERIFY(waitForOutput(probe, seen, " close ", QProcess::StandardOutput, 3));
        probe->terminate();
        const Result watched = finish(probe);
        QCOMPARE(watched.status, 0);
        const QString printed = QString::fromUtf8(seen) + watched.out;
        QCOMPARE(printed.count(QStringLiteral(" open ")), 3);
        QVERIFY2(!printed.contains(QStringLiteral(" write ")), qPrintable(printed));
        QVERIFY2(!printed.contains(QStringLiteral(" direction ")), qPrintable(printed));

        const Result checked = karvex({"get", "1", "--check"});
        QCOMPARE(checked.status, 1);
        QVERIFY2(checked.err.contains(QStringLiteral("it failed the opening check")),
                 qPrintable(checked.err));
        QVERIFY(checked.err.contains(QStringLiteral("--no-check")));
    }

    void getAsJson()
    {
        const Result all = karvex({"get", "1", "--json"});
        QCOMPARE(all.status, 0);
        QCOMPARE(all.outLines().size(), 1);
        const QJsonObject a = json(all.out);
        QCOMPARE(a.value("card").toInt(), 1);
        QCOMPARE(a.value("value").toInteger(), 0xFFFFFF);
        QCOMPARE(a.value("hex").toString(), QStringLiteral("0xffffff"));
        QCOMPARE(a.value("directions").toVariant().toStringList(), QStringList({"in", "in", "in"}));

        const QJsonObject p = json(karvex({"get", "1", "--port", "2", "--json"}).out);
        QCOMPARE(p.value("port").toInt(), 2);
        QCOMPARE(p.value("value").toInt(), 0xFF);
        QCOMPARE(p.value("hex").toString(), QStringLiteral("0xff"));
    }

    // Refused cards: the component's own message as it stands, one line of ours saying why, and
    // status 1. Nothing is printed, and no value reaches the card.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<uint32_t>("stuckLow");
        QTest::addColumn<QStringList>("says");
        QTest::newRow("no card 2")
            << QStringList{"set", "2", "0x55"} << 0u
            << QStringList{"karvex set: card 2: SELF TKarvex Component - Error",
                           "Could not start your USB card. Something was wrong !",
                           "Please, check your ", "USB wire or QUSB-TLL-24 card.",
                           "karvex set: card 2 could not be opened: no card is attached at that "
                           "number"};
        QTest::newRow("in German")
            << QStringList{"get", "4", "--lang", "de"} << 0u
            << QStringList{"System konnte die USB - Karte : 4 nicht starten.",
                           "Bitte überprüfen Sie deshalb ihr"};
        QTest::newRow("a line stuck low")
            << QStringList{"set", "1", "0x55"} << 0x10u
            << QStringList{"Could not start your USB card. Something was wrong !",
                           "karvex set: card 1 could not be opened: it failed the opening check"};
    }

    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(uint32_t, stuckLow);
        QFETCH(QStringList, says);
        QSimSetStuckLow(kCard1, stuckLow);
        const uint64_t before = QSimEventHead();
        const Result r = karvex(arguments);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.out, QString());
        for (const QString &line : says)
            QVERIFY2(r.err.contains(line), qPrintable(r.err));
        const QList<uint32_t> writes = writesIn(eventsAfter(before));
        QVERIFY(!writes.contains(0x55));
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
        QVERIFY(!holdsCard());
    }

    void aHeldCardIsRefusedAndKeepsItsValue()
    {
        QProcess *holder = start({"set", "1", "0x55"});
        QTRY_VERIFY_WITH_TIMEOUT(QSimOutputLatch(kCard1) == 0x55, 20000);
        const Result r = karvex({"set", "1", "0xAA", "--seconds", "0"});
        QCOMPARE(r.status, 1);
        // Who holds it, first and alone: no box telling the user to check a wire that is fine.
        QCOMPARE(r.err, QStringLiteral("karvex set: card 1 could not be opened: karvex (pid %1) "
                                       "holds it\n")
                            .arg(holder->processId()));
        const Result asJson = karvex({"--json", "get", "1"});
        QCOMPARE(asJson.status, 1);
        QCOMPARE(asJson.errLines().size(), 1);
        QCOMPARE(json(asJson.err).value("error").toString(),
                 QStringLiteral("karvex get: card 1 could not be opened: karvex (pid %1) holds it")
                     .arg(holder->processId()));
        QCOMPARE(QSimLineLevels(kCard1), 0x55u);
        QCOMPARE(QSimDirectionMask(kCard1), 7u);
        holder->terminate();
        QCOMPARE(finish(holder).status, 0);
    }

    // set drives its value for as long as it holds the card, and ends cleanly on any stop signal:
    // the ports it made outputs are inputs again.
    void setHoldsUntilStopped_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("Ctrl+C") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("terminal closed (SIGHUP)") << SIGHUP;
        QTest::newRow("SIGQUIT") << SIGQUIT;
    }

    void setHoldsUntilStopped()
    {
        QFETCH(int, signal);
        const uint64_t before = QSimEventHead();
        QProcess *set = start({"set", "1", "0x5A", "--port", "1"});
        QTRY_COMPARE_WITH_TIMEOUT(QSimLineLevels(kCard1), 0xFF5AFFu, 20000);
        QCOMPARE(QSimDirectionMask(kCard1), 2u); // only the port written is an output
        QTest::qWait(100);
        QVERIFY(holdsCard());
        QCOMPARE(QSimLineLevels(kCard1), 0xFF5AFFu);

        ::kill(pid_t(set->processId()), signal);
        const Result r = finish(set);
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, QString());
        QCOMPARE(r.err, QString());
        QCOMPARE(story(eventsAfter(before)), kOpeningCheck + QStringLiteral(" d2 w5a00 d0 c"));
        QCOMPARE(QSimLineLevels(kCard1), 0xFFFFFFu);
        QVERIFY(!holdsCard());
    }

    // LINE=LEVEL drives the lines named and nothing else: their ports become outputs at the
    // levels they read, the other ports are left alone; closing lets them go again.
    void setDrivesTheLinesNamed_data()
    {
        QTest::addColumn<uint32_t>("inputs");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<uint32_t>("held"); // the lines while the card is held
        QTest::addColumn<uint32_t>("mask");
        QTest::addColumn<QString>("story");
        QTest::newRow("line 5 low, checked")
            << 0xFFFFFFu << QStringList{"set", "1", "5=0"} << 0xFFFFDFu << 1u
            << kOpeningCheck + " wffffdf d1 d0 c";
        QTest::newRow("inputs in use, unchecked")
            << 0x00FF0Fu << QStringList{"set", "1", "1=0", "--no-check"} << 0x00FF0Du << 1u
            << "o wff0d d1 d0 c";
        QTest::newRow("two ports, options first")
            << 0xF0F0F0u << QStringList{"--no-check", "set", "1", "0=1", "23=0"} << 0x70F0F1u << 5u
            << "o w70f0f1 d1 d5 d4 d0 c";
    }

    void setDrivesTheLinesNamed()
    {
        QFETCH(uint32_t, inputs);
        QFETCH(QStringList, arguments);
        QFETCH(uint32_t, held);
        QFETCH(uint32_t, mask);
        QFETCH(QString, story);
        QSimSetInputLevels(kCard1, inputs);
        const uint64_t before = QSimEventHead();
        QProcess *set = start(arguments);
        QTRY_COMPARE_WITH_TIMEOUT(QSimDirectionMask(kCard1), mask, 20000);
        QCOMPARE(QSimLineLevels(kCard1), held);
        set->terminate();
        const Result r = finish(set);
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QString());
        QCOMPARE(::story(eventsAfter(before)), story);
        QCOMPARE(QSimLineLevels(kCard1), inputs);

        const Result asJson = karvex(arguments + QStringList{"--seconds", "0", "--json"});
        QCOMPARE(asJson.status, 0);
        QVERIFY(json(asJson.out).value("lines").isObject());
    }

    void setForSeconds()
    {
        const uint64_t before = QSimEventHead();
        const Result now = karvex({"set", "1", "0x55", "--seconds", "0", "--json"});
        QCOMPARE(now.status, 0);
        const QJsonObject o = json(now.out);
        QCOMPARE(o.value("hex").toString(), QStringLiteral("0x000055"));
        QCOMPARE(o.value("directions").toVariant().toStringList(),
                 QStringList({"out", "out", "out"}));
        QCOMPARE(story(eventsAfter(before)),
                 kOpeningCheck + QStringLiteral(" d1 d3 d7 w55 d6 d4 d0 c"));

        // The hold is measured on the bench's own clock: from the write to the close.
        const uint64_t mark = QSimEventHead();
        QCOMPARE(karvex({"set", "1", "0xabcdef", "--seconds", "0.3"}).status, 0);
        qint64 written = -1;
        qint64 closed = -1;
        for (const QSimEvent &e : eventsAfter(mark)) {
            if (e.kind == QSIM_EV_WRITE && e.value == 0xABCDEF)
                written = qint64(e.timeNs);
            if (e.kind == QSIM_EV_CLOSE)
                closed = qint64(e.timeNs);
        }
        QVERIFY(written > 0 && closed > written);
        QVERIFY2(closed - written >= 290000000, qPrintable(QString::number(closed - written)));
    }

    void dirHoldsTheDirections()
    {
        QProcess *dir = start({"dir", "1", "out", "in", "out", "--json"});
        QByteArray seen;
        QVERIFY(waitForOutput(dir, seen, "directions"));
        QCOMPARE(json(QString::fromUtf8(seen)).value("directions").toVariant().toStringList(),
                 QStringList({"out", "in", "out"}));
        // The outputs drive what the opening check latched, all high; port 1 reads the outside.
        QSimSetInputLevels(kCard1, 0x000000);
        QCOMPARE(QSimDirectionMask(kCard1), 5u);
        QCOMPARE(QSimLineLevels(kCard1), 0xFF00FFu);
        // Its terminal closed: the outputs are let go all the same.
        ::kill(pid_t(dir->processId()), SIGHUP);
        QCOMPARE(finish(dir).status, 0);
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
        QCOMPARE(QSimLineLevels(kCard1), 0u);
    }

    // A pulled card is an event of its own, never every line falling, and the watch goes on with
    // the card once it is back.
    void watchReportsAPullAndGoesOn_data()
    {
        QTest::addColumn<bool>("asJson");
        QTest::newRow("text") << false;
        QTest::newRow("JSON") << true;
    }

    void watchReportsAPullAndGoesOn()
    {
        QFETCH(bool, asJson);
        QStringList arguments{"watch", "1", "--interval", "1"};
        if (asJson)
            arguments.append("--json");
        QProcess *watch = start(arguments);
        QByteArray seen;
        QVERIFY(waitForOutput(watch, seen, "\n"));
        QTRY_VERIFY_WITH_TIMEOUT(holdsCard(), 20000);
        QSimDetach(kCard1);
        QVERIFY(waitForOutput(watch, seen, "pulled"));
        QTest::qWait(50); // reads of the empty place in between report nothing
        QSimAttach(kCard1);
        QVERIFY(waitForOutput(watch, seen, "back"));
        QSimSetInputLevels(kCard1, 0x00FFFF);
        QVERIFY(waitForOutput(watch, seen, asJson ? "65535" : "0x00ffff"));
        watch->terminate();
        const Result r = finish(watch);
        QCOMPARE(r.status, 0);
        const QStringList lines =
            (QString::fromUtf8(seen) + r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        if (asJson) {
            QCOMPARE(json(lines[1]).value("event").toString(), QStringLiteral("pulled"));
            QCOMPARE(json(lines[2]).value("event").toString(), QStringLiteral("back"));
            QCOMPARE(json(lines[2]).value("hex").toString(), QStringLiteral("0xffffff"));
            QCOMPARE(json(lines[3]).value("falling").toArray().size(), 8);
        } else {
            QVERIFY2(lines[1].endsWith(" pulled"), qPrintable(lines[1]));
            QVERIFY2(lines[2].endsWith(" back 0xffffff"), qPrintable(lines[2]));
            QVERIFY2(lines[3].endsWith(" 0x00ffff falling 16,17,18,19,20,21,22,23"),
                     qPrintable(lines[3]));
        }
    }

    // Without the check, a port that a killed program left driving stays an output when set
    // drives a line of another port: only the line named changes, until the close lets go.
    void setWithoutTheCheckKeepsAPortLeftDriving()
    {
        QVERIFY(SimCards::leftDriving(1, 0b010, 0x00AB00));
        const uint64_t mark = QSimEventHead();
        const Result r = karvex({"set", "1", "5=0", "--no-check", "--seconds", "0", "--json"});
        QCOMPARE(r.status, 0);
        QCOMPARE(json(r.out).value("directions").toVariant().toStringList(),
                 QStringList({"out", "out", "in"}));
        QList<uint32_t> masks;
        uint32_t written = 0;
        for (const QSimEvent &e : eventsAfter(mark)) {
            if (e.kind == QSIM_EV_DIRECTION)
                masks.append(e.value);
            if (e.kind == QSIM_EV_WRITE)
                written = e.value;
        }
        QCOMPARE(written, 0xFFABDFu);
        QVERIFY(!masks.isEmpty());
        QCOMPARE(masks.first(), 0b011u); // port 1 never let go while held
        QCOMPARE(masks.last(), 0u);      // every port an input once closed
    }

    // A verb that holds a card and loses it to a pull says so in one line and ends with status
    // 1: what it drove reaches nothing any more.
    void aHeldCardPulledEndsWithStatus1_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("set") << QStringList{"set", "1", "0x55"};
        QTest::newRow("set for seconds") << QStringList{"set", "1", "0x55", "--seconds", "30"};
        QTest::newRow("dir") << QStringList{"dir", "1", "out"};
        QTest::newRow("count") << QStringList{"count", "1"};
        QTest::newRow("count, JSON") << QStringList{"--json", "count", "1"};
        QTest::newRow("selftest, waiting for Enter") << QStringList{"selftest", "1"};
    }

    void aHeldCardPulledEndsWithStatus1()
    {
        QFETCH(QStringList, arguments);
        QProcess *holder = start(arguments);
        const bool selftest = arguments.contains("selftest");
        if (selftest) {
            QByteArray prompt;
            QVERIFY(waitForOutput(holder, prompt, "press Enter", QProcess::StandardError));
        }
        QTRY_VERIFY_WITH_TIMEOUT((selftest || QSimDirectionMask(kCard1) != 0) && holdsCard(),
                                 20000);
        QSimDetach(kCard1);
        const Result r = finish(holder, 20000);
        QCOMPARE(r.status, 1);
        // The self-test's own messages may come before; the pull is the last line and the only
        // one about it.
        QVERIFY(!r.errLines().isEmpty());
        if (!selftest)
            QCOMPARE(r.errLines().size(), 1);
        QCOMPARE(r.err.count("gone"), 1);
        const QString said = arguments.contains("--json")
                                 ? json(r.errLines().last()).value("error").toString()
                                 : r.errLines().last();
        QVERIFY2(said.contains("card 1 is gone (pulled"), qPrintable(r.err));
        QVERIFY2(!r.err.contains("stopped"), qPrintable(r.err));
    }

    void watchPrintsEachChange()
    {
        QProcess *watch = start({"watch", "1", "--interval", "1", "--count", "3", "--json"});
        QByteArray seen;
        QVERIFY(waitForOutput(watch, seen, "\n"));
        // The next level only once the last one was seen, so none falls between two reads.
        const uint32_t levels[] = {0xFFFFFE, 0xFFFF00, 0x7FFFFF};
        for (int i = 0; i < 3; ++i) {
            QSimSetInputLevels(kCard1, levels[i]);
            if (i < 2)
                QVERIFY(waitForOutput(watch, seen, QByteArray::number(levels[i])));
        }
        const Result r = finish(watch);
        QCOMPARE(r.status, 0);
        const QStringList lines =
            (QString::fromUtf8(seen) + r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        struct Expected
        {
            const char *hex;
            QList<int> rising;
            QList<int> falling;
        };
        const Expected expected[] = {{"0xffffff", {}, {}},
                                     {"0xfffffe", {}, {0}},
                                     {"0xffff00", {}, {1, 2, 3, 4, 5, 6, 7}},
                                     {"0x7fffff", {0, 1, 2, 3, 4, 5, 6, 7}, {23}}};
        double time = -1;
        for (int i = 0; i < 4; ++i) {
            const QJsonObject o = json(lines[i]);
            QCOMPARE(o.value("hex").toString(), QString::fromLatin1(expected[i].hex));
            QList<int> rising;
            QList<int> falling;
            for (const QJsonValue &v : o.value("rising").toArray())
                rising.append(v.toInt());
            for (const QJsonValue &v : o.value("falling").toArray())
                falling.append(v.toInt());
            QCOMPARE(rising, expected[i].rising);
            QCOMPARE(falling, expected[i].falling);
            QVERIFY(o.value("time").toDouble() >= time);
            time = o.value("time").toDouble();
        }
        QVERIFY(!holdsCard());
    }

    // --lines and --edges: a change of line 4 going low is printed, line 4 going high or
    // another line changing is not. The card opens with its inputs in use and nothing driven.
    void watchFiltersLinesAndEdges()
    {
        QSimSetInputLevels(kCard1, 0x00FF1F);
        const uint64_t before = QSimEventHead();
        QProcess *watch = start({"watch", "1", "--lines", "4", "--edges", "falling", "--interval",
                                 "1", "--count", "2"});
        QByteArray seen;
        QVERIFY(waitForOutput(watch, seen, "\n"));
        QSimSetInputLevels(kCard1, 0x00FF0F); // line 4 falls
        QVERIFY(waitForOutput(watch, seen, "falling 4"));
        QSimSetInputLevels(kCard1, 0x00FF1F); // rises
        QTest::qWait(100);
        QSimSetInputLevels(kCard1, 0x00FF1E); // line 0 falls
        QTest::qWait(100);
        QSimSetInputLevels(kCard1, 0x00FF0E); // line 4 falls again
        const Result r = finish(watch);
        QCOMPARE(r.status, 0);
        const QStringList lines =
            (QString::fromUtf8(seen) + r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("0.000000 0x00ff1f"));
        QVERIFY2(lines[1].endsWith(QStringLiteral(" 0x00ff0f falling 4")), qPrintable(lines[1]));
        QVERIFY2(lines[2].endsWith(QStringLiteral(" 0x00ff0e falling 4")), qPrintable(lines[2]));
        QCOMPARE(story(eventsAfter(before)), QStringLiteral("o c"));
    }

    void watchInPlainText()
    {
        QProcess *watch = start({"watch", "1", "--count", "1"});
        QByteArray seen;
        QVERIFY(waitForOutput(watch, seen, "\n"));
        QSimSetInputLevels(kCard1, 0xFFFF7E);
        const Result r = finish(watch);
        QCOMPARE(r.status, 0);
        const QStringList lines =
            (QString::fromUtf8(seen) + r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("0.000000 0xffffff"));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d{6} 0xffff7e falling 0,7$"))
                     .match(lines[1])
                     .hasMatch(),
                 qPrintable(lines[1]));
    }

    void countWritesTheCounter()
    {
        const uint64_t before = QSimEventHead();
        const Result r = karvex({"count", "1", "--seconds", "0.5", "--json"});
        QCOMPARE(r.status, 0);
        const QJsonObject o = json(r.out);
        const qint64 writes = o.value("writes").toInteger();
        QVERIFY(writes > 0);
        QVERIFY(o.value("writes_per_second").toDouble() > 0);

        const QList<QSimEvent> events = eventsAfter(before);
        QVERIFY(story(events).startsWith(kOpeningCheck + QStringLiteral(" d1 d3 d7 w0 w1 w2")));
        QVERIFY(story(events).endsWith(QStringLiteral(" d6 d4 d0 c")));
        QList<uint32_t> counted = writesIn(events).mid(1); // after the check's
        QCOMPARE(qint64(counted.size()), writes);
        for (qsizetype i = 0; i < counted.size(); ++i)
            QCOMPARE(counted[i], uint32_t(i));

        const Result text = karvex({"count", "1", "--seconds", "0.1"});
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+ writes in \\d+\\.\\d{3} s: \\d+\\.\\d "
                                                   "writes/s\\n$"))
                     .match(text.out)
                     .hasMatch(),
                 qPrintable(text.out));
    }

    void selftestRunsThroughWithYes_data()
    {
        QTest::addColumn<bool>("asJson");
        QTest::newRow("text") << false;
        QTest::newRow("json") << true;
    }

    void selftestRunsThroughWithYes()
    {
        QFETCH(bool, asJson);
        const uint64_t before = QSimEventHead();
        QStringList arguments{"selftest", "1", "--yes"};
        if (asJson)
            arguments << "--json";
        const Result r = karvex(arguments);
        QCOMPARE(r.status, 0);

        // The four messages in order, as they stand, each under its caption with the card.
        const QString output = QStringLiteral("Attation, these selftest are check your output "
                                              "channel.");
        const QList<QStringList> messages{
            {"Selftest of your USB card: 1 are started",
             "If there an error, please check your card."},
            {output, "Check wire line Bit 0 -  Bit 32 at 0 volt, ", "on your USB card1, please."},
            {output, "Check wire line Bit 0 -  Bit 32 at 5 volt, ", "on your USB card1, please."},
            {"Self test was closed at these moment.",
             "If there an error, please check your card."}};
        if (asJson) {
            // On standard error too, each message is one object.
            const QStringList err = r.errLines();
            QCOMPARE(err.size(), messages.size());
            for (qsizetype i = 0; i < err.size(); ++i) {
                const QJsonObject o = json(err[i]);
                QVERIFY(o.value("caption").toString().startsWith(QStringLiteral("SELF TKarvex ")));
                QVERIFY2(o.value("message").toString().startsWith(messages[i].join('\n')),
                         qPrintable(err[i]));
            }
        }
        const QStringList err = r.err.split(QLatin1Char('\n'));
        qsizetype at = 0;
        for (const QStringList &message : asJson ? QList<QStringList>() : messages) {
            const qsizetype found = err.indexOf(message[0], at + 1);
            QVERIFY2(found > 0, qPrintable(message[0] + QStringLiteral(" in\n") + r.err));
            QVERIFY(err[found - 1].startsWith(QStringLiteral("karvex selftest: card 1: SELF "
                                                             "TKarvex ")));
            QCOMPARE(err.mid(found, message.size()), message);
            at = found;
        }
        QVERIFY(!r.err.contains(QStringLiteral("press Enter")));
        if (asJson) {
            const QStringList lines = r.outLines();
            QCOMPARE(lines.size(), 5);
            for (int i = 0; i < 4; ++i) {
                const QJsonObject o = json(lines[i]);
                QCOMPARE(o.value("step").toInt(), i + 1);
                QCOMPARE(o.value("icon").toString(), QStringLiteral("information"));
                QVERIFY(o.value("text").toString().startsWith(messages[i].join('\n')));
            }
            QCOMPARE(json(lines[4]).value("verdict").toString(), QStringLiteral("passed"));
        } else {
            QCOMPARE(r.out, QStringLiteral("card 1: self-test passed: the lines read back low, "
                                           "high and low as driven\n"));
        }

        // Low, high, low: eight writes each, all ports outputs, back to inputs on closing.
        const QString low8 = QStringLiteral(" w0").repeated(8);
        const QString high8 = QStringLiteral(" wffffff").repeated(8);
        QCOMPARE(story(eventsAfter(before)), kOpeningCheck + QStringLiteral(" d1 d3 d7") + low8 +
                                                 high8 + low8 + QStringLiteral(" d6 d4 d0 c"));
    }

    // Without --yes every message waits for Enter, and the card shows each step's lines while
    // its message waits.
    void selftestWaitsForEnter()
    {
        QProcess *test = start({"selftest", "1"});
        QByteArray err;
        struct Step
        {
            const char *message;
            uint32_t lines;
            uint32_t mask;
        };
        const Step steps[] = {{"are started", 0xFFFFFF, 0},
                              {"at 0 volt", 0x000000, 7},
                              {"at 5 volt", 0xFFFFFF, 7},
                              {"was closed", 0x000000, 7}};
        int prompts = 0;
        for (const Step &step : steps) {
            QVERIFY(waitForOutput(test, err, step.message, QProcess::StandardError));
            QVERIFY(waitForOutput(test, err, "karvex selftest: card 1: press Enter to go on",
                                  QProcess::StandardError, ++prompts));
            QTest::qWait(50); // it waits: nothing moves on the card
            QCOMPARE(QSimLineLevels(kCard1), step.lines);
            QCOMPARE(QSimDirectionMask(kCard1), step.mask);
            test->write("\n");
        }
        const Result r = finish(test);
        QCOMPARE(r.status, 0);
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
        QVERIFY(!holdsCard());
    }

    // The verdict says what the lines read back, and the status says it too: a line held low
    // from outside shows when the test drives it high.
    void selftestHasAVerdict_data()
    {
        QTest::addColumn<uint32_t>("stuckLow");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("a healthy card") << 0u << 0
                                        << "card 1: self-test passed: the lines read back low, "
                                           "high and low as driven";
        QTest::newRow("line 4 stuck low")
            << 0x10u << 1
            << "card 1: self-test failed: driven 0xffffff, the lines read 0xffffef (lines that "
               "differ: 4)";
    }

    void selftestHasAVerdict()
    {
        QFETCH(uint32_t, stuckLow);
        QFETCH(int, status);
        QFETCH(QString, verdict);
        QSimSetStuckLow(kCard1, stuckLow);
        const Result r = karvex({"selftest", "1", "--yes", "--no-check"});
        QCOMPARE(r.status, status);
        QCOMPARE(r.out, verdict + QLatin1Char('\n'));
        const Result asJson = karvex({"--json", "selftest", "1", "--yes", "--no-check"});
        QCOMPARE(asJson.status, status);
        QCOMPARE(json(asJson.outLines().last()).value("verdict").toString(),
                 status == 0 ? QStringLiteral("passed") : QStringLiteral("failed"));
        QVERIFY(!holdsCard());
    }

    // Under --json every wait for Enter is a JSON object on standard error like every other line
    // there, and the test goes on after each.
    void selftestPromptsInJson()
    {
        const Result r = karvex({"--json", "selftest", "1"}, "\n\n\n\n");
        QCOMPARE(r.status, 0);
        int prompts = 0;
        for (const QString &line : r.err.split(QLatin1Char('\n'))) {
            if (line.isEmpty())
                continue;
            QJsonParseError error{};
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
            if (o.contains("prompt")) {
                QCOMPARE(o.value("prompt").toString(),
                         QStringLiteral("karvex selftest: card 1: press Enter to go on "));
                ++prompts;
            }
        }
        QCOMPARE(prompts, 4);
        QVERIFY2(!r.err.contains("\n\n"), qPrintable(r.err)); // no line left empty
    }

    void selftestStopsOnCtrlC()
    {
        QProcess *test = start({"selftest", "1"});
        QByteArray err;
        QVERIFY(waitForOutput(test, err, "press Enter", QProcess::StandardError));
        test->write("\n");
        QVERIFY(waitForOutput(test, err, "press Enter", QProcess::StandardError, 2));
        QVERIFY(err.contains("at 0 volt"));
        ::kill(pid_t(test->processId()), SIGINT);
        const Result r = finish(test, 20000);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(
                     "karvex selftest: card 1: the self-test was stopped; the card is closed"),
                 qPrintable(r.err));
        QVERIFY(!r.err.contains("at 5 volt"));
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
        QVERIFY(!holdsCard());
    }

    // A watch stopped as asked ends with status 0, and under --json no line calls it an error.
    void watchStopsWithoutAnError_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("Ctrl+C") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
    }

    void watchStopsWithoutAnError()
    {
        QFETCH(int, signalNumber);
        QProcess *watch = start({"--json", "watch", "1"});
        QByteArray seen;
        QVERIFY(waitForOutput(watch, seen, "\"hex\""));
        ::kill(pid_t(watch->processId()), signalNumber);
        const Result r = finish(watch);
        QCOMPARE(r.status, 0);
        for (const QString &line : r.errLines())
            QVERIFY2(!json(line).contains("error"), qPrintable(line));
    }

    // karvex --help, and so the manual page, says which status means what.
    void helpSaysWhatEachStatusMeans()
    {
        const Result r = karvex({"--help"});
        QCOMPARE(r.status, 0);
        const QString text = r.out.simplified();
        for (const char *meaning :
             {"Exit status: 0 done, also when stopped by Ctrl+C or SIGTERM",
              "1 the card refused, or there was nothing to do it on: no card answers",
              "a self-test failed", "2 a usage error"})
            QVERIFY2(text.contains(QLatin1String(meaning)), meaning);
    }

    void listShowsCardsAndHolders()
    {
        QSimAttach(2);
        QProcess *holder = start({"set", "3", "0x1"});
        QTRY_VERIFY_WITH_TIMEOUT(holdsCard(2), 20000);
        const uint64_t before = QSimEventHead();

        const Result text = karvex({"list"});
        QCOMPARE(text.status, 0);
        QCOMPARE(text.out, QStringLiteral("card 1: free\ncard 3: held by karvex (pid %1)\n")
                               .arg(holder->processId()));
        const Result asJson = karvex({"list", "--json"});
        const QStringList lines = asJson.outLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(json(lines[0]).value("holder").isNull());
        QCOMPARE(json(lines[1]).value("holder").toObject().value("pid").toInteger(),
                 holder->processId());
        QCOMPARE(QSimEventHead(), before); // looked at, not opened

        holder->terminate();
        finish(holder);
        QSimDetach(0);
        QSimDetach(2);
        // Nothing to do it on: status 1, as serve has after the same line.
        const Result none = karvex({"list"});
        QCOMPARE(none.status, 1);
        QCOMPARE(none.out, QString());
        QCOMPARE(none.err, QStringLiteral("karvex list: no card answers\n"));
    }

    // The card library's own reports (here: a bench name it refuses) follow --json as well.
    void libraryReportsFollowJson()
    {
        const QString bench = m_bench;
        m_bench = QStringLiteral("no such name!");
        const Result plain = karvex({"list"});
        const Result r = karvex({"--json", "list"});
        m_bench = bench;
        QVERIFY2(plain.err.startsWith(QStringLiteral("karvex: KARVEX_BENCH=\"no such name!\" is "
                                                     "not a bench name")),
                 qPrintable(plain.err));
        QCOMPARE(r.status, plain.status);
        QCOMPARE(r.errLines().size(), plain.errLines().size());
        for (qsizetype i = 0; i < r.errLines().size(); ++i)
            QCOMPARE(json(r.errLines().at(i)).value("error").toString(), plain.errLines().at(i));
    }

    // With --json, wherever it is given, every line on standard error is one JSON object and
    // the status is what it would be; options go before the verb as well as after.
    void jsonErrorsAndOptionsFirst_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        QTest::newRow("usage, before the verb")
            << QStringList{"--json", "get", "9"} << 2 << "cards are numbered 1 to 8";
        QTest::newRow("usage, after")
            << QStringList{"set", "1", "0x1000000", "--json"} << 2 << "does not fit";
        QTest::newRow("no verb") << QStringList{"--json"} << 2 << "no verb given";
        QTest::newRow("parser") << QStringList{"--json", "get", "1", "--bogus"} << 2
                                << "unknown option '--bogus'";
        QTest::newRow("refused, with the component's message")
            << QStringList{"--json", "--lang", "de", "set", "2", "0x1"} << 1
            << "card 2 could not be opened";
    }

    void jsonErrorsAndOptionsFirst()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, says);
        const Result r = karvex(arguments);
        QCOMPARE(r.status, status);
        QCOMPARE(r.out, QString());
        QVERIFY(!r.errLines().isEmpty());
        for (const QString &line : r.errLines()) {
            QJsonParseError error{};
            QVERIFY2(QJsonDocument::fromJson(line.toUtf8(), &error).isObject(), qPrintable(line));
        }
        QVERIFY2(json(r.errLines().last()).value("error").toString().contains(says),
                 qPrintable(r.err));
        if (arguments.contains("de"))
            QVERIFY(json(r.errLines().first())
                        .value("message")
                        .toString()
                        .startsWith(
                            QStringLiteral("System konnte die USB - Karte : 2 nicht starten.")));

        const Result listed = karvex({"--lang", "de", "--json", "list"});
        QCOMPARE(listed.status, 0);
        QCOMPARE(json(listed.out).value("card").toInt(), 1);
    }

    // The help fits the terminal it is shown on (80 columns when it is none) and names the
    // default of every option that takes a value.
    void helpFitsTheTerminal_data()
    {
        QTest::addColumn<int>("columns"); // 0: no terminal
        QTest::newRow("no terminal") << 0;
        QTest::newRow("60 columns") << 60;
        QTest::newRow("120 columns") << 120;
    }

    void helpFitsTheTerminal()
    {
        QFETCH(int, columns);
        for (const char *verb : {"watch", "set", "serve", "probe"}) {
            QString text;
            if (columns == 0) {
                text = karvex({verb, "--help"}).out;
            } else {
                const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
                QVERIFY(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
                const auto closeMaster = qScopeGuard([master] { ::close(master); });
                const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
                QVERIFY(slave >= 0);
                const auto closeSlave = qScopeGuard([slave] { ::close(slave); });
                const winsize size{quint16(24), quint16(columns), 0, 0};
                QCOMPARE(::ioctl(slave, TIOCSWINSZ, &size), 0);
                QProcess *help = start({verb, "--help"}, [slave] { ::dup2(slave, STDOUT_FILENO); });
                QCOMPARE(finish(help).status, 0);
                QByteArray bytes;
                char chunk[4096];
                pollfd ready{master, POLLIN, 0};
                while (::poll(&ready, 1, 100) == 1) {
                    const ssize_t n = ::read(master, chunk, sizeof chunk);
                    if (n <= 0)
                        break;
                    bytes.append(chunk, n);
                }
                text = QString::fromUtf8(bytes).remove(QLatin1Char('\r'));
            }
            const int width = columns == 0 ? 80 : columns;
            QVERIFY2(text.startsWith(QStringLiteral("Usage: karvex ")), qPrintable(text));
            qsizetype longest = 0;
            for (const QString &line : text.split(QLatin1Char('\n')))
                longest = qMax(longest, line.size());
            QVERIFY2(longest < width, qPrintable(text));
            if (width == 120)
                QVERIFY2(longest > 80, qPrintable(text));
            // Each option that takes a value, with the text beside it, names its default.
            const QString options = text.section(QStringLiteral("Options:\n"), 1)
                                        .section(QStringLiteral("\nExample:"), 0, 0);
            for (const QString &block :
                 options.split(QRegularExpression(QStringLiteral("\n(?=  -)")))) {
                if (block.contains(QLatin1Char('<')))
                    QVERIFY2(block.contains(QStringLiteral("efault")), qPrintable(block));
            }
        }
    }

    void helpOnEveryVerb_data()
    {
        QTest::addColumn<QString>("verb");
        for (const char *verb : {"list", "get", "set", "dir", "watch", "count", "selftest", "probe",
                                 "bench", "play", "serve"})
            QTest::newRow(verb) << QString::fromLatin1(verb);
    }

    void helpOnEveryVerb()
    {
        QFETCH(QString, verb);
        const Result r = karvex({verb, "--help"});
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.startsWith(QStringLiteral("Usage: karvex ") + verb), qPrintable(r.out));
        QVERIFY(r.out.contains(QStringLiteral("--json")));
        QVERIFY(r.out.contains(QStringLiteral("\nExample:\n  karvex ") + verb));

        const Result all = karvex({"--help"});
        QCOMPARE(all.status, 0);
        QVERIFY(all.out.contains(QStringLiteral("\n  ") + verb));
    }

    void probePrintsWhatOthersDo()
    {
        QProcess *probe = start({"probe", "1", "--json"});
        QByteArray seen;
        QVERIFY(waitForOutput(probe, seen, "\"start\""));
        const Result set = karvex({"set", "1", "0x34", "--port", "0", "--seconds", "0"});
        QCOMPARE(set.status, 0);
        QVERIFY(waitForOutput(probe, seen, "\"close\""));
        probe->terminate();
        const Result r = finish(probe);
        QCOMPARE(r.status, 0);

        QStringList story;
        for (const QString &line : QString::fromUtf8(seen + r.out.toUtf8())
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QJsonObject o = json(line);
            const QString event = o.value("event").toString();
            story.append(
                event == u"write"       ? QStringLiteral("w%1").arg(o.value("value").toInt(), 0, 16)
                : event == u"direction" ? QStringLiteral("d%1").arg(o.value("value").toInt())
                                        : event.left(1));
            if (event != u"start")
                QVERIFY(o.value("pid").toInteger() != probe->processId());
        }
        QCOMPARE(story.join(QLatin1Char(' ')),
                 QStringLiteral("s ") + kOpeningCheck + QStringLiteral(" d1 w34 d0 c"));
    }

    // karvex is a small front that answers get itself and runs the full program for every other
    // command line: what a user sees (standard output, standard error, status) is the full
    // program's, byte for byte, on the fast path and off it.
    void frontAnswersAsTheFullProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("held"); // card 1 held by another program meanwhile
        const auto row = [](const char *name, QStringList arguments, bool held = false) {
            QTest::newRow(name) << arguments << held;
        };
        row("get 1", {"get", "1"});
        row("get 1 --json", {"get", "1", "--json"});
        row("--json get 1", {"--json", "get", "1"});
        row("get 2, no card there", {"get", "2"});
        row("get 2 --json, no card there", {"get", "2", "--json"});
        row("get 1, held", {"get", "1"}, true);
        row("get 1 --json, held", {"--json", "get", "1"}, true);
        row("get 1 --port 1", {"get", "1", "--port", "1"});
        row("get 1 0 23", {"get", "1", "0", "23"});
        row("get 1 --check", {"get", "1", "--check"});
        row("get 1 --lang de, held", {"get", "1", "--lang", "de"}, true);
        row("get 9", {"get", "9"});
        row("get alone", {"get"});
        row("get --help", {"get", "--help"});
        row("--version", {"--version"});
        row("--help", {"--help"});
        row("list", {"list"});
        row("bench show --json", {"bench", "show", "--json"});
    }

    void frontAnswersAsTheFullProgram()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, held);
        QSimSetInputLevels(kCard1, 0x5a0f3c);
        QProcess *holder = nullptr;
        if (held) {
            holder = start({"set", "1", "0x0f", "--port", "2", "--no-check"});
            QTRY_VERIFY_WITH_TIMEOUT(holdsCard(), 20000);
        }
        const auto run = [this, &arguments](const char *program) {
            QProcess process;
            process.setProcessEnvironment(environment());
            process.start(QString::fromUtf8(program), arguments);
            process.closeWriteChannel();
            process.waitForFinished(30000);
            return std::tuple(process.exitStatus() == QProcess::NormalExit ? process.exitCode()
                                                                           : -1,
                              process.readAllStandardOutput(), process.readAllStandardError());
        };
        const auto [status, out, err] = run(KARVEX_PROGRAM);
        const auto [fullStatus, fullOut, fullErr] = run(KARVEX_FULL_PROGRAM);
        QCOMPARE(out, fullOut);
        QCOMPARE(err, fullErr);
        QCOMPARE(status, fullStatus);
        if (holder) {
            holder->terminate();
            QCOMPARE(finish(holder).status, 0);
        }
    }

    // A program run under the probe is recorded from its very first call: the capture starts
    // before the program does, and ends once the program has closed the card.
    void probeRecordsAProgramFromItsStart()
    {
        QProcess *probe = start({"probe", "1", "--json", "--", KARVEX_PROGRAM, "set", "1", "0x34",
                                 "--port", "0", "--seconds", "0"});
        const Result r = finish(probe);
        QCOMPARE(r.status, 0);
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
        QStringList story;
        for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString event = json(line).value("event").toString();
            story.append(event == u"write"
                             ? QStringLiteral("w%1").arg(json(line).value("value").toInt(), 0, 16)
                         : event == u"direction"
                             ? QStringLiteral("d%1").arg(json(line).value("value").toInt())
                             : event.left(1));
        }
        QCOMPARE(story.join(QLatin1Char(' ')),
                 QStringLiteral("s ") + kOpeningCheck + QStringLiteral(" d1 w34 d0 c"));
    }

    // The probe ends with the program's status, as a shell would give it.
    void probePassesOnTheProgramsStatus_data()
    {
        QTest::addColumn<QStringList>("program");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        QTest::newRow("exit 3") << QStringList{"sh", "-c", "exit 3"} << 3 << QString();
        QTest::newRow("ended by SIGTERM")
            << QStringList{"sh", "-c", "kill -TERM $$"} << 128 + SIGTERM << QString();
        QTest::newRow("karvex refused: no card 5")
            << QStringList{KARVEX_PROGRAM, "get", "5"} << 1 << QStringLiteral("karvex get: ");
        QTest::newRow("not found") << QStringList{"/nonexistent/program"} << 127
                                   << QStringLiteral("karvex probe: cannot run "
                                                     "/nonexistent/program: No such file or "
                                                     "directory");
        QTest::newRow("not a program")
            << QStringList{"/"} << 126 << QStringLiteral("karvex probe: cannot run /: ");
    }

    void probePassesOnTheProgramsStatus()
    {
        QFETCH(QStringList, program);
        QFETCH(int, status);
        QFETCH(QString, says);
        const Result r = karvex(QStringList{"probe", "1", "--"} + program);
        QCOMPARE(r.status, status);
        QVERIFY2(says.isEmpty() ? r.err.isEmpty() : r.err.startsWith(says), qPrintable(r.err));
        QVERIFY(r.out.startsWith(QStringLiteral("0.000000 start ")));
    }

    // SIGTERM to the probe reaches the program, which ends as it chooses; the probe waits for
    // it and then ends its capture.
    void probePassesSigtermOn()
    {
        const QString vcd = m_runtime.filePath(QStringLiteral("term.vcd"));
        QProcess *probe = start({"probe", "1", "--vcd", vcd, "--", "sh", "-c",
                                 "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done"});
        QByteArray seen;
        QVERIFY(waitForOutput(probe, seen, "ready"));
        probe->terminate();
        const Result r = finish(probe);
        QCOMPARE(r.status, 7);
        QVERIFY2(r.out.contains(QStringLiteral("written to ") + vcd), qPrintable(r.out));
    }

    // The verbs that watch or change the bench need one that other programs share: told to keep
    // a private one is a usage error; a shared bench whose file the library refused is a refusal
    // that names the bench, not a claim that it is private.
    void benchVerbsNeedASharedBench_data()
    {
        QTest::addColumn<QString>("bench");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        const QStringList probe{"probe", "1", "--seconds", "0"};
        const QStringList reset{"bench", "reset"};
        QTest::newRow("probe, private") << "private" << probe << 2 << "the bench is private";
        QTest::newRow("reset, private") << "private" << reset << 2 << "the bench is private";
        QTest::newRow("plug, private")
            << "private" << QStringList{"bench", "plug", "2"} << 2 << "the bench is private";
        QTest::newRow("probe, file refused") << "refused" << probe << 1 << "cannot be used";
        QTest::newRow("reset, file refused") << "refused" << reset << 1 << "cannot be used";
    }

    void benchVerbsNeedASharedBench()
    {
        QFETCH(QString, bench);
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, says);
        QProcessEnvironment env = environment();
        if (bench == u"refused") {
            bench = m_bench + QStringLiteral("-refused");
            // An empty file where the bench's should be, as one cut to nothing leaves it.
            QFile empty(m_runtime.filePath(QStringLiteral("karvex-bench-") + bench));
            QVERIFY(empty.open(QIODevice::WriteOnly));
        }
        env.insert(QStringLiteral("KARVEX_BENCH"), bench);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KARVEX_PROGRAM), arguments);
        QVERIFY(process.waitForFinished());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), status);
        QVERIFY2(err.contains(says), qPrintable(err));
    }

    // The VCD file goes where the user says, but only into a plain file.
    void probeWritesOnlyPlainFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        QTest::newRow("symbolic link") << "link"
                                       << "it is a symbolic link";
        QTest::newRow("folder") << "folder"
                                << "Is a directory";
        QTest::newRow("device") << "device"
                                << "it is not a regular file";
        // Nobody reads it: opening must fail rather than wait.
        QTest::newRow("pipe") << "pipe"
                              << "No such device or address";
        QTest::newRow("missing folder") << "missing"
                                        << "No such file or directory";
    }

    void probeWritesOnlyPlainFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("precious"));
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me");
        }
        QString path = dir.filePath(QStringLiteral("out.vcd"));
        if (kind == u"link") {
            QVERIFY(QFile::link(target, path));
        } else if (kind == u"folder") {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("out.vcd")));
        } else if (kind == u"pipe") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == u"device") {
            path = QStringLiteral("/dev/null");
        } else {
            path = dir.filePath(QStringLiteral("no/such/out.vcd"));
        }
        const Result r = karvex({"probe", "1", "--seconds", "0", "--vcd", path});
        QCOMPARE(r.status, 1);
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(r.err.startsWith(QStringLiteral("karvex probe: cannot write %1: ").arg(path)),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
    }

    // The save file shows every wire the capture declares, by the names GTKWave gives them
    // (scope.wire, a vector without the space), opens the capture by its absolute path, and is
    // written under the same rules as the capture.
    void probeWritesAGtkWaveSaveFile_data()
    {
        QTest::addColumn<bool>("bus");
        QTest::newRow("single wires") << false;
        QTest::newRow("with the vector") << true;
    }
    void probeWritesAGtkWaveSaveFile()
    {
        QFETCH(bool, bus);
        QTemporaryDir dir;
        QVERIFY(QDir::setCurrent(dir.path()));
        const auto back = qScopeGuard([] { QDir::setCurrent(QDir::tempPath()); });
        QStringList args{"probe", "1", "--seconds", "0", "--vcd", "c.vcd", "--gtkw", "c.gtkw"};
        if (bus)
            args << "--bus";
        const Result r = karvex(args);
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains(QStringLiteral("(to view: gtkwave c.gtkw)")), qPrintable(r.out));

        QFile vcd(dir.filePath("c.vcd"));
        QVERIFY(vcd.open(QIODevice::ReadOnly));
        QStringList declared;
        QString scope;
        for (const QByteArray &line : vcd.readAll().split('\n')) {
            const QStringList w = QString::fromUtf8(line).split(' ', Qt::SkipEmptyParts);
            if (w.size() >= 3 && w[0] == u"$scope")
                scope = w[2];
            else if (w.size() >= 5 && w[0] == u"$var")
                declared << scope + '.' + w.mid(4, w.size() - 5).join(QString());
        }
        QCOMPARE(declared.size(), bus ? 28 : 27);

        QFile save(dir.filePath("c.gtkw"));
        QVERIFY(save.open(QIODevice::ReadOnly));
        QStringList shown;
        QString dumpfile;
        for (const QByteArray &line : save.readAll().split('\n')) {
            if (line.startsWith("[dumpfile] "))
                dumpfile = QString::fromUtf8(line.mid(11));
            else if (!line.isEmpty() && !QByteArray("[@-*").contains(line[0]))
                shown << QString::fromUtf8(line);
        }
        QCOMPARE(dumpfile, '"' + dir.filePath("c.vcd") + '"');
        std::sort(declared.begin(), declared.end());
        std::sort(shown.begin(), shown.end());
        QCOMPARE(shown, declared);

        // A link where the save file goes is refused before anything is recorded.
        QVERIFY(QFile::link(dir.filePath("c.vcd"), dir.filePath("l.gtkw")));
        const Result refused =
            karvex({"probe", "1", "--seconds", "0", "--vcd", "d.vcd", "--gtkw", "l.gtkw"});
        QCOMPARE(refused.status, 1);
        QCOMPARE(refused.err, QStringLiteral("karvex probe: cannot write l.gtkw: it is a symbolic "
                                             "link\n"));
    }

    // A capture never empties a bench file, which would kill every program on the bench with a
    // bus error, the probe itself and the card's holder among them.
    void probeNeverEmptiesABench_data()
    {
        QTest::addColumn<bool>("inUse");
        QTest::newRow("the bench in use") << true;
        QTest::newRow("another bench") << false;
    }

    void probeNeverEmptiesABench()
    {
        QFETCH(bool, inUse);
        QString target = QString::fromUtf8(QSimBenchPath());
        if (!inUse) {
            QVERIFY(QSimUseBench((m_bench + QStringLiteral("-other")).toUtf8().constData()));
            target = QString::fromUtf8(QSimBenchPath());
            QVERIFY(QSimUseBench(m_bench.toUtf8().constData()));
        }
        const qint64 size = QFileInfo(target).size();
        QProcess *count = start({"count", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(holdsCard(), 20000);

        const Result r = karvex({"probe", "1", "--seconds", "0", "--vcd", target});
        QCOMPARE(r.status, 1);
        QCOMPARE(r.errLines(), QStringList(QStringLiteral("karvex probe: cannot write %1: it is a "
                                                          "file of the simulated bench, which the "
                                                          "programs on it need whole")
                                               .arg(target)));
        QCOMPARE(QFileInfo(target).size(), size);
        QTest::qWait(50);
        QVERIFY(holdsCard());
        count->terminate();
        const Result counted = finish(count);
        QCOMPARE(counted.status, 0);
        QCOMPARE(counted.err, QString());
        if (!inUse)
            QFile::remove(target);
    }

    // A ring that no library made: a head past every number, a head that went back, an entry
    // stamped after now. Said once, left out, and the probe still ends when it was told to.
    void probeSurvivesADamagedRing_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("followsOn"); // a later real event is still recorded
        QTest::newRow("head past the last number") << "head" << false;
        QTest::newRow("head gone back") << "back" << true;
        QTest::newRow("entry at the end of time") << "time" << true;
    }

    void probeSurvivesADamagedRing()
    {
        QFETCH(QString, damage);
        QFETCH(bool, followsOn);
        BenchFile file(QString::fromUtf8(QSimBenchPath()));
        QVERIFY(file);
        for (int i = 0; i < 4; ++i) // a head to go back from
            QSimAttach(3);
        QProcess *probe = start({"probe", "1", "--seconds", "1.5", "--json"});
        QByteArray seen;
        QVERIFY(waitForOutput(probe, seen, "\"start\""));
        const uint64_t head = QSimEventHead();
        if (damage == "head")
            file->eventHead.store(UINT64_MAX);
        else if (damage == "back")
            file->eventHead.store(1);
        else
            file.forge({head + 1, uint64_t(1) << 63, QSIM_EV_WRITE, kCard1, 0x123, 0, 1});
        QTest::qWait(200); // the probe looks every 10 ms
        QSimSetInputLevels(kCard1, 0xFF00FF);

        const Result r = finish(probe, 10000);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(json(r.err).value("error").toString().startsWith(
                     QStringLiteral("karvex probe: the bench %1 is damaged: ").arg(m_bench)),
                 qPrintable(r.err.left(300)));
        const QString out = QString::fromUtf8(seen) + r.out;
        QCOMPARE(out.contains(QStringLiteral("\"lines\":\"0xff00ff\"")), followsOn);
        QVERIFY(!out.contains(QStringLiteral("0x000123")));
    }

    // The bench file cut short or deleted under programs on it: each says so in one line and
    // ends with status 1, rather than dying of a bus error or going on alone.
    void programsOutliveTheirBenchFile_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("damage");
        const QStringList count{"count", "1"};
        const QStringList probe{"probe", "1", "--json"};
        QTest::newRow("count, cut short") << count << "cut short";
        QTest::newRow("count, deleted") << count << "deleted";
        QTest::newRow("probe, cut short") << probe << "cut short";
        QTest::newRow("probe, deleted") << probe << "deleted";
    }

    void programsOutliveTheirBenchFile()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, damage);
        const QString path = QString::fromUtf8(QSimBenchPath());
        QProcess *program = start(arguments);
        if (arguments[0] == u"count") {
            QTRY_VERIFY_WITH_TIMEOUT(QSimCardWriteCount(kCard1) > 5, 20000); // counting
        } else {
            QByteArray seen;
            QVERIFY(waitForOutput(program, seen, "\"start\""));
        }
        if (damage == u"deleted")
            QVERIFY(QFile::remove(path));
        else
            QCOMPARE(::truncate(QFile::encodeName(path).constData(), 0), 0);

        const Result r = finish(program, 20000);
        QCOMPARE(r.status, 1);
        // With --json the library's line is an error object like the program's own.
        QStringList said = r.errLines();
        if (arguments.contains("--json"))
            for (QString &line : said)
                line = json(line).value("error").toString();
        QCOMPARE(said,
                 QStringList(QStringLiteral("karvex: the bench file %1 was %2 under this program; "
                                            "carrying on with no card attached")
                                 .arg(path, damage)));
    }

    // A reset starts the bench over in the same file, so no program is left on an old one; it
    // waits for the programs that hold cards unless forced, and takes their cards when it is.
    void benchResetStartsOverInPlace()
    {
        const QString path = QString::fromUtf8(QSimBenchPath());
        struct stat before = {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        QSimAttach(2);
        QProcess *holder = start({"set", "1", "0x55"});
        QTRY_VERIFY_WITH_TIMEOUT(QSimOutputLatch(kCard1) == 0x55, 20000);
        QSimSetInputLevels(kCard1, 0x0F0F0F); // after the opening check, which it would fail

        const uint64_t mark = QSimEventHead();
        const Result refused = karvex({"bench", "reset"});
        QCOMPARE(refused.status, 1);
        QCOMPARE(refused.errLines().size(), 1);
        QVERIFY2(refused.err.contains(
                     QStringLiteral("the bench %1 is in use: karvex (pid %2) holds card 1; end "
                                    "those programs first")
                         .arg(m_bench)
                         .arg(holder->processId())) &&
                     refused.err.contains(QStringLiteral("--force")),
                 qPrintable(refused.err));
        QCOMPARE(QSimEventHead(), mark);

        const Result forced = karvex({"bench", "reset", "--force", "--json"});
        QCOMPARE(forced.status, 0);
        const QJsonArray taken = json(forced.out).value("taken").toArray();
        QCOMPARE(taken.size(), 1);
        QCOMPARE(taken[0].toObject().value("pid").toInteger(), holder->processId());
        QList<uint32_t> kinds;
        for (const QSimEvent &e : eventsAfter(mark, 2))
            kinds.append(e.kind);
        QCOMPARE(kinds, QList<uint32_t>({QSIM_EV_RESET}));
        QCOMPARE(story(eventsAfter(mark)), QString()); // no open, close or write of card 1
        // As a new bench: card 1 only, fresh and free; the same file.
        QCOMPARE(QSimAttached(kCard1), 1u);
        QCOMPARE(QSimAttached(2), 0u);
        QCOMPARE(QSimInputLevels(kCard1), 0xFFFFFFu);
        QCOMPARE(QSimOutputLatch(kCard1), 0u);
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
        QVERIFY(!holdsCard());
        struct stat after = {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(karvex({"get", "1"}).status, 0);
        // The reset took the holder's card: it says so and ends with status 1, never as if it
        // still drove the card.
        const Result took = finish(holder);
        QCOMPARE(took.status, 1);
        QVERIFY2(took.err.contains("card 1 is gone"), qPrintable(took.err));

        // A holder that has ended holds nothing.
        QProcess *killed = start({"set", "1", "0x1"});
        QTRY_VERIFY_WITH_TIMEOUT(QSimOutputLatch(kCard1) == 0x1, 20000);
        ::kill(pid_t(killed->processId()), SIGKILL);
        finish(killed);
        QCOMPARE(karvex({"bench", "reset"}).status, 0);
    }

    // A capture whose file cannot grow (here the size limit, as a full disk) ends with one line
    // that names the reason; what it wrote before stays a capture that a reader takes.
    void captureWhoseDiskFills()
    {
        QTemporaryDir dir;
        const QString vcd = dir.filePath(QStringLiteral("card1.vcd"));
        constexpr rlim_t kLimit = 16384;
        QProcess *probe = start({"probe", "1", "--vcd", vcd}, [] {
            const rlimit limit{kLimit, kLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFile(vcd).size() > 0, 20000); // recording
        QProcess *count = start({"count", "1"});
        const Result r = finish(probe, 30000);
        count->terminate();
        finish(count);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.errLines(),
                 QStringList(
                     QStringLiteral("karvex probe: writing %1 failed: File too large").arg(vcd)));

        QFile file(vcd);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY(written.size() <= qsizetype(kLimit));
        QVERIFY(written.endsWith('\n'));
        const std::optional<QList<Sample>> samples = readVcd(written);
        QVERIFY(samples);
        // Whole up to the last time stamp, which the limit may have cut between two of its lines.
        const QList<uint32_t> values = valuesOf(*samples);
        QVERIFY(counterRun(values) > 10);
        QVERIFY(counterRun(values) >= values.size() - values.lastIndexOf(0u) - 1);
    }

    // The probe's recording of a second program counting at 1 kHz: every value in order, with
    // growing time stamps, and an independent reader (sigrok-cli) sees the same values.
    void probeRecordsACounterLosslessly()
    {
        const QString sigrok = QStandardPaths::findExecutable(QStringLiteral("sigrok-cli"));
        QVERIFY2(!sigrok.isEmpty(), "sigrok-cli is not installed (scripts/setup installs it)");
        QTemporaryDir dir;
        const QString vcd = dir.filePath(QStringLiteral("card1.vcd"));
        QProcess *probe = start({"probe", "1", "--vcd", vcd});
        QTRY_VERIFY_WITH_TIMEOUT(QFile(vcd).size() > 0, 20000); // recording

        const Result count = karvex({"count", "1", "--seconds", "2", "--json"});
        QCOMPARE(count.status, 0);
        const qint64 writes = json(count.out).value("writes").toInteger();
        QVERIFY(writes > 100);
        QTest::qWait(100);
        probe->terminate();
        const Result r = finish(probe);
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QString());
        QVERIFY2(r.out.contains(QStringLiteral(" written to ") + vcd), qPrintable(r.out));

        QFile file(vcd);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const std::optional<QList<Sample>> ours = readVcd(file.readAll());
        QVERIFY(ours);
        for (qsizetype i = 1; i < ours->size(); ++i)
            QVERIFY2(ours->at(i).time > ours->at(i - 1).time, qPrintable(QString::number(i)));
        // Every counter value, in order, none skipped: the run 0, 1, ..., writes - 1.
        const QList<uint32_t> values = valuesOf(*ours);
        QVERIFY(counterRun(values) >= writes);
        QCOMPARE(values.first(), 0xFFFFFFu);
        QCOMPARE(values.last(), 0xFFFFFFu); // inputs again, pulled up
        QCOMPARE(ours->last().mask, 0u);

        QProcess reader;
        reader.start(sigrok, {"-I", "vcd", "-i", vcd, "-O", "vcd"});
        QVERIFY(reader.waitForFinished(120000));
        QCOMPARE(reader.exitCode(), 0);
        const std::optional<QList<Sample>> theirs = readVcd(reader.readAllStandardOutput());
        QVERIFY2(theirs, "sigrok-cli's VCD has other wires");
        QCOMPARE(valuesOf(*theirs), values);
    }

    // Each bench verb is one event of the bench's ring, as a click in the front panel is, and
    // changes only what it names; asking for what is already so changes nothing.
    void benchVerbsActAsTheOutsideWorld()
    {
        constexpr uint32_t kCard3 = 2;
        struct Step
        {
            QStringList arguments;
            int status;
            uint32_t event; // the one event of card 3 it makes, 0: none
            const char *says;
        };
        const auto run = [this](const QList<Step> &steps) {
            for (const Step &step : steps) {
                const uint64_t mark = QSimEventHead();
                const Result r = karvex(QStringList{"bench"} + step.arguments);
                const QString what = step.arguments.join(' ') + ": " + r.out + r.err;
                QVERIFY2(r.status == step.status, qPrintable(what));
                QVERIFY2((r.out + r.err).contains(QString::fromUtf8(step.says)), qPrintable(what));
                QList<uint32_t> kinds;
                for (const QSimEvent &e : eventsAfter(mark, kCard3))
                    kinds.append(e.kind);
                QVERIFY2(kinds == (step.event ? QList<uint32_t>{step.event} : QList<uint32_t>{}),
                         qPrintable(what));
            }
        };
        run({{{"plug", "3"}, 0, QSIM_EV_ATTACH, "card 3 plugged in"},
             {{"plug", "3"}, 0, 0, "card 3 was plugged in already"},
             {{"inputs", "3", "0x123456"}, 0, QSIM_EV_INPUTS, "card 3: outside levels 0x123456"},
             {{"inputs", "3", "0", "--lines", "0-3,20"}, 0, QSIM_EV_INPUTS, "levels 0x023450"},
             {{"stuck", "3", "1,4-5"}, 0, QSIM_EV_STUCK, "card 3: lines held low: 1,4-5"},
             {{"stuck", "3", "24"}, 2, 0, "lines '24' names no lines"},
             {{"inputs", "3", "0x1000000"}, 2, 0, "does not fit"},
             {{"inputs", "3"}, 2, 0, "usage: karvex bench inputs CARD VALUE"},
             {{"plug", "9"}, 2, 0, "cards are numbered 1 to 8"},
             {{"blink", "3"}, 2, 0, "unknown action 'blink'"}});
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(QSimInputLevels(kCard3), 0x023450u);
        QCOMPARE(QSimStuckLow(kCard3), 0x32u);

        // show: every place, and what a program does to card 1 beside what the verbs did to 3.
        QProcess *holder = start({"set", "1", "0x55"});
        QTRY_VERIFY_WITH_TIMEOUT(QSimOutputLatch(kCard1) == 0x55, 20000);
        const Result shown = karvex({"bench", "show", "--json"});
        QCOMPARE(shown.status, 0);
        const QStringList cards = shown.outLines();
        QCOMPARE(cards.size(), 8);
        const QJsonObject one = json(cards[0]);
        QCOMPARE(one.value("holder").toObject().value("pid").toInteger(), holder->processId());
        QCOMPARE(one.value("directions").toArray(), QJsonArray({"out", "out", "out"}));
        QCOMPARE(one.value("latch").toString(), QStringLiteral("0x000055"));
        QCOMPARE(json(cards[1]), QJsonObject({{"card", 2}, {"plugged", false}}));
        const QJsonObject three = json(cards[2]);
        QVERIFY(three.value("holder").isNull());
        QCOMPARE(three.value("outside").toString(), QStringLiteral("0x023450"));
        QCOMPARE(three.value("stuck").toString(), QStringLiteral("1,4-5"));
        QCOMPARE(three.value("lines").toString(), QStringLiteral("0x023440"));
        const Result plain = karvex({"bench", "show"});
        QVERIFY2(plain.outLines().value(0).startsWith(
                     QStringLiteral("card 1: plugged in, held by karvex (pid %1), directions "
                                    "out,out,out, latch 0x000055")
                         .arg(holder->processId())),
                 qPrintable(plain.out));
        holder->terminate();
        QCOMPARE(finish(holder).status, 0);

        // A pulled card has no outside levels or lines of its own: a fresh one starts afresh.
        run({{{"unplug", "3"}, 0, QSIM_EV_DETACH, "card 3 pulled"},
             {{"unplug", "3"}, 0, 0, "card 3 was pulled already"},
             {{"inputs", "3", "1"}, 1, 0, "card 3 is not plugged in"},
             {{"stuck", "3", "all"}, 1, 0, "card 3 is not plugged in"}});
    }

    // What a play refuses to start on: status 2 with the file's line where there is one, or 1
    // for a card that is not there; and nothing reaches the bench.
    void playRefusesAndPlaysNothing_data()
    {
        QTest::addColumn<QByteArray>("file"); // written to rec.csv or rec.vcd
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        const QByteArray vcd = "$var wire 1 a bit0 $end\n$enddefinitions $end\n#0\n0a\n#10\n1a\n";
        const auto row = [](const char *name, const QByteArray &file, QStringList arguments,
                            int status, const char *says) {
            QTest::newRow(name) << file << arguments << status << QString::fromUtf8(says);
        };
        row("time going back", "0,1\n0.5,2\n0.25,3\n", {"1", "rec.csv"}, 2,
            "rec.csv:3: the time 0.25 comes before 0.5");
        row("unknown wire", "$var wire 1 a bit0 $end\n$var wire 1 c clk $end\n", {"1", "rec.vcd"},
            2, "rec.vcd:2: unknown wire 'clk'");
        row("bad value at the end", "0,1\n1,2\n2,0x1000000\n", {"1", "rec.csv"}, 2,
            "rec.csv:3: '0x1000000' is no value");
        row("no such file", "", {"1", "missing.csv"}, 2,
            "cannot read missing.csv: No such file or directory");
        row("a folder", "", {"1", "."}, 2, "cannot read .: it is a folder");
        row("lines the recording leaves alone", vcd, {"1", "rec.vcd", "--lines", "1-23"}, 2,
            "rec.vcd drives lines 0, none of those --lines names");
        row("a loop of no time", "0,1\n", {"1", "rec.csv", "--loop"}, 2, "lasts no time at all");
        row("speed 0", "0,1\n", {"1", "rec.csv", "--speed", "0"}, 2, "speed '0' is not allowed");
        row("a card not plugged in", "0,1\n", {"4", "rec.csv"}, 1, "card 4 is not plugged in");
        // Times further off than play can wait for, and loops faster than it keeps time: refused
        // rather than played at once or poured into the bench's ring.
        row("a change 317 years away", "0,0\n9999999,0xffffff\n",
            {"1", "rec.csv", "--speed", "0.001"}, 2,
            "rec.csv ends 9999999 s after its start, which at --speed 0.001 is longer than play "
            "waits (100 years)");
        row("a VCD time 285 years away",
            "$timescale 1 s $end\n$var wire 1 a bit0 $end\n$enddefinitions $end\n#0\n0a\n"
            "#9000000000\n1a\n",
            {"1", "rec.vcd"}, 2, "rec.vcd ends 9000000000 s after its start, which is longer");
        row("a loop of 1 ns", "0,1\n0.000000001,2\n", {"1", "rec.csv", "--loop"}, 2,
            "rec.csv lasts 0.000000001 s: a --loop round shorter than 1 ms");
        row("a loop of 0.5 s at --speed 1000", "0,1\n0.5,2\n",
            {"1", "rec.csv", "--loop", "--speed", "1000"}, 2,
            "rec.csv lasts 0.0005 s at --speed 1000: a --loop round shorter than 1 ms");
        row("a row past the line limit", "0,0\n0,1" + QByteArray(1 << 20, ' ') + "5,2\n",
            {"1", "rec.csv"}, 2, "rec.csv:2: the line is longer than 1048576 bytes");
    }

    void playRefusesAndPlaysNothing()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, says);
        QTemporaryDir dir;
        QVERIFY(QDir::setCurrent(dir.path()));
        const auto back = qScopeGuard([] { QDir::setCurrent(QDir::tempPath()); });
        for (const char *name : {"rec.csv", "rec.vcd"}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file);
        }
        const uint64_t mark = QSimEventHead();
        const Result r = karvex(QStringList{"play"} + arguments);
        QCOMPARE(r.status, status);
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(r.err.startsWith(QStringLiteral("karvex play: ")) && r.err.contains(says),
                 qPrintable(r.err));
        QCOMPARE(r.out, QString());
        QCOMPARE(QSimEventHead(), mark);
    }

    // The outside levels a play sets, one event a change: the lines it is told to drive and no
    // other, a change that changes nothing left out.
    void playDrivesTheOutsideLevels_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<uint>("before");
        QTest::addColumn<QList<uint32_t>>("set");
        const auto row = [](const char *name, const QByteArray &file, QStringList options,
                            uint before, QList<uint32_t> set) {
            QTest::newRow(name) << file << options << before << set;
        };
        row("every line", "0,1\n0.01,0x800002\n", {}, 0xFFFFFF, {0x1, 0x800002});
        row("only the lines named", "0,0\n0.01,0xffff0f\n", {"--lines", "0-3,16-23"}, 0xAB00FF,
            {0x0000F0, 0xFF00FF});
        row("a capture of two lines",
            "$timescale 1 ms $end\n$var wire 1 a bit0 $end\n$var wire 1 b bit1 $end\n"
            "$enddefinitions $end\n#0\n1a\n0b\n#10\n0a\n",
            {}, 0xFFFFF0, {0xFFFFF1, 0xFFFFF0});
        row("unchanged levels are no change", "0,1\n0.01,1\n0.02,3\n", {}, 0x000001, {0x3});
        row("a minute at --speed 1000", "0,1\n60,2\n", {"--speed", "1000"}, 0xFFFFFF, {1, 2});
        row("standard input", "0,7\n", {"-"}, 0xFFFFFF, {7});
    }

    void playDrivesTheOutsideLevels()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, options);
        QFETCH(uint, before);
        QFETCH(QList<uint32_t>, set);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("recording"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        f.close();
        if (options.value(0) == u"-")
            path = options.takeFirst();
        QSimSetInputLevels(kCard1, before);
        const uint64_t mark = QSimEventHead();
        const Result r =
            karvex(QStringList{"play", "1", path, "--json"} + options, path == u"-" ? file : "");
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QString());
        QCOMPARE(inputsIn(eventsAfter(mark)), set);
        const QJsonObject summary = json(r.out);
        QCOMPARE(summary.value("changes").toInteger(), set.size());
        QCOMPARE(summary.value("finished").toBool(), true);
        QCOMPARE(summary.value("outside").toString(),
                 QStringLiteral("0x%1").arg(set.last(), 6, 16, QLatin1Char('0')));
    }

    // Ctrl+C leaves the levels as they are at that moment and says so; a loop starts over at
    // the recording's end until it is stopped.
    void playStopsWhereItIs_data()
    {
        QTest::addColumn<bool>("loop");
        QTest::newRow("in the middle") << false;
        QTest::newRow("looping") << true;
    }

    void playStopsWhereItIs()
    {
        QFETCH(bool, loop);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rec.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(loop ? "0,1\n0.01,2\n0.02,3\n" : "0,1\n0.01,2\n60,3\n");
        f.close();
        const uint64_t mark = QSimEventHead();
        QStringList arguments{"play", "1", path, "--json"};
        if (loop)
            arguments << "--loop";
        QProcess *play = start(arguments);
        if (loop)
            QTRY_VERIFY_WITH_TIMEOUT(inputsIn(eventsAfter(mark)).size() >= 8, 20000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(QSimInputLevels(kCard1), 2u, 20000);
        ::kill(pid_t(play->processId()), SIGINT);
        const Result r = finish(play);
        QCOMPARE(r.status, 0);
        const uint32_t left = QSimInputLevels(kCard1);
        QCOMPARE(r.errLines().size(), 1); // with --json, a JSON object too: no error, a stop
        QVERIFY2(!json(r.errLines()[0]).contains("error"), qPrintable(r.err));
        QCOMPARE(json(r.errLines()[0]).value("stopped").toString(),
                 QStringLiteral("karvex play: stopped by Ctrl+C: the outside levels of card 1 stay "
                                "as they are, 0x%1")
                     .arg(left, 6, 16, QLatin1Char('0')));
        const QList<uint32_t> set = inputsIn(eventsAfter(mark));
        QCOMPARE(set.last(), left);
        QCOMPARE(json(r.out).value("finished").toBool(), false);
        QCOMPARE(json(r.out).value("changes").toInteger(), set.size());
        for (qsizetype i = 0; i < set.size(); ++i)
            QCOMPARE(set[i], uint32_t(i % 3 + 1));
        if (!loop)
            QCOMPARE(set.size(), 2);
    }

    // Reading waits for a pipe or a FIFO that may never write, and Ctrl+C or SIGTERM ends that
    // wait at once: nothing is played, and it says so.
    void playHearsAStopWhileReading_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("says");
        QTest::newRow("a FIFO, SIGTERM") << true << int(SIGTERM) << QStringLiteral("SIGTERM");
        QTest::newRow("a FIFO, Ctrl+C") << true << int(SIGINT) << QStringLiteral("Ctrl+C");
        QTest::newRow("a pipe on standard input, SIGTERM")
            << false << int(SIGTERM) << QStringLiteral("SIGTERM");
    }

    void playHearsAStopWhileReading()
    {
        QFETCH(bool, fifo);
        QFETCH(int, signalNumber);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rec.fifo"));
        int writer = -1;
        int reader = -1;
        const auto closeAll = qScopeGuard([&] {
            for (const int fd : {writer, reader})
                if (fd >= 0)
                    ::close(fd);
        });
        QProcess *play = nullptr;
        if (fifo) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            play = start({"play", "1", path});
            // The writer end opens once play has opened the FIFO to read.
            QTRY_VERIFY_WITH_TIMEOUT((writer = ::open(QFile::encodeName(path).constData(),
                                                      O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0,
                                     20000);
        } else {
            int ends[2];
            QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
            reader = ends[0];
            writer = ends[1];
            play = start({"play", "1", "-"}, [reader] { ::dup2(reader, STDIN_FILENO); });
        }
        // A first row without its end: once it is taken from the pipe, play is reading.
        QCOMPARE(::write(writer, "0,1", 3), 3);
        int waiting = 3;
        QTRY_VERIFY_WITH_TIMEOUT(::ioctl(writer, FIONREAD, &waiting) == 0 && waiting == 0, 20000);
        const uint64_t mark = QSimEventHead();
        ::kill(pid_t(play->processId()), signalNumber);
        const Result r = finish(play, 5000);
        QCOMPARE(r.status, 0);
        QCOMPARE(r.errLines(),
                 QStringList{QStringLiteral("karvex play: stopped by %1 while reading %2; nothing "
                                            "was played")
                                 .arg(says, fifo ? path : QStringLiteral("standard input"))});
        QCOMPARE(r.out, QString());
        QCOMPARE(QSimEventHead(), mark);
    }

    // A card pulled mid-play ends it with status 1 and one line: the changes that reached the
    // card are counted, the one that went to an empty place (or to a fresh card plugged back in)
    // is not.
    void playNoticesAPulledCard_data()
    {
        QTest::addColumn<bool>("back");
        QTest::newRow("pulled") << false;
        QTest::newRow("pulled and plugged back in") << true;
    }

    void playNoticesAPulledCard()
    {
        QFETCH(bool, back);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rec.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("0,1\n0.05,2\n2,3\n");
        f.close();
        QProcess *play = start({"play", "1", path, "--json"});
        QTRY_COMPARE_WITH_TIMEOUT(QSimInputLevels(kCard1), 2u, 20000);
        QSimDetach(kCard1);
        if (back)
            QSimAttach(kCard1);
        const Result r = finish(play);
        QCOMPARE(r.status, 1);
        QCOMPARE(r.errLines().size(), 1);
        const QString said = json(r.errLines()[0]).value("error").toString();
        QVERIFY2(said.startsWith(QStringLiteral("karvex play: card 1 was pulled ")) &&
                     said.endsWith(QStringLiteral(" into the play: 2 changes reached it, the rest "
                                                  "were not played")),
                 qPrintable(said));
        const QJsonObject summary = json(r.out);
        QCOMPARE(summary.value("changes").toInteger(), 2);
        QCOMPARE(summary.value("pulled").toBool(), true);
        QCOMPARE(summary.value("finished").toBool(), false);
        QVERIFY(!back || QSimInputLevels(kCard1) == 0xFFFFFFu); // the fresh card was left alone
    }

    // The summary counts its changes as a reader says them, one or more.
    void playSaysHowManyChanges_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("said");
        QTest::newRow("one") << QByteArray("0,1\n") << "1 change played onto card 1 in ";
        QTest::newRow("two") << QByteArray("0,1\n0.01,2\n") << "2 changes played onto card 1 in ";
    }

    void playSaysHowManyChanges()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, said);
        QSimSetInputLevels(kCard1, 0);
        const Result r = karvex({"play", "1", "-"}, file);
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.startsWith(said), qPrintable(r.out));
    }

    // With standard output or error closed, the bench's file must not take their numbers and
    // receive the line meant for them: the bench stays whole, whoever answers the verb.
    void closedStandardOutputLeavesTheBenchWhole_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("closed");
        QTest::newRow("get, stdout") << QStringList{"get", "1"} << int(STDOUT_FILENO);
        QTest::newRow("get --json, stdout")
            << QStringList{"get", "1", "--json"} << int(STDOUT_FILENO);
        QTest::newRow("get, stderr") << QStringList{"get", "1"} << int(STDERR_FILENO);
        QTest::newRow("set, stdout")
            << QStringList{"set", "1", "0x5", "--seconds", "0"} << int(STDOUT_FILENO);
    }
    void closedStandardOutputLeavesTheBenchWhole()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, closed);
        QProcess *run = start(arguments, [closed] { ::close(closed); });
        finish(run);
        const Result show = karvex({"bench", "show"});
        QCOMPARE(show.status, 0);
        QVERIFY2(show.err.isEmpty(), qPrintable(show.err));
        QVERIFY(QSimAttached(kCard1));
    }

    // With standard input closed, - names nothing to read: the number 0 must not be taken for it
    // once the program has opened something of its own there.
    void playRefusesAClosedStandardInput()
    {
        const uint64_t mark = QSimEventHead();
        QProcess *play = start({"play", "1", "-"}, [] { ::close(STDIN_FILENO); });
        const Result r = finish(play);
        QCOMPARE(r.status, 2);
        QCOMPARE(r.err, QStringLiteral("karvex play: standard input is closed: there is no "
                                       "recording to read from it; give a FILE, or - with "
                                       "standard input open\n"));
        QCOMPARE(QSimEventHead(), mark);
    }

    // The round trip: a program counts on card 1 while a probe records it; play feeds that
    // recording to card 2's inputs while a second probe records those. Both captures hold the
    // same values, each at the same time from the first change, within 1 ms. A machine too busy
    // to wake the player in time shows in the player's own lateness, which it reports, and
    // widens the bound by as much: a time put in the wrong place would not.
    void playRoundTrip()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath(QStringLiteral("card1.vcd"));
        const QString second = dir.filePath(QStringLiteral("card2.vcd"));
        QCOMPARE(karvex({"bench", "plug", "2"}).status, 0);

        QProcess *probe = start({"probe", "1", "--vcd", first});
        QTRY_VERIFY_WITH_TIMEOUT(QFile(first).size() > 0, 20000); // recording
        const Result count = karvex({"count", "1", "--seconds", "1", "--json"});
        QCOMPARE(count.status, 0);
        QTest::qWait(100); // the probe looks every 10 ms
        probe->terminate();
        QCOMPARE(finish(probe).status, 0);

        probe = start({"probe", "2", "--vcd", second});
        QTRY_VERIFY_WITH_TIMEOUT(QFile(second).size() > 0, 20000);
        const Result played = karvex({"play", "2", first, "--json"});
        QCOMPARE(played.status, 0);
        QTest::qWait(100);
        probe->terminate();
        QCOMPARE(finish(probe).status, 0);

        QFile one(first);
        QFile two(second);
        QVERIFY(one.open(QIODevice::ReadOnly) && two.open(QIODevice::ReadOnly));
        const std::optional<QList<Sample>> recorded = readVcd(one.readAll());
        const std::optional<QList<Sample>> replayed = readVcd(two.readAll());
        QVERIFY(recorded && replayed);
        const QList<Sample> a = changesOf(*recorded);
        const QList<Sample> b = changesOf(*replayed);
        QList<uint32_t> values;
        for (const Sample &s : a)
            values.append(s.lines);
        QVERIFY(counterRun(values) >= json(count.out).value("writes").toInteger());
        QCOMPARE(valuesOf(b), values);
        const QJsonObject summary = json(played.out);
        QCOMPARE(summary.value("changes").toInteger(), values.size() - 1); // both start high

        qint64 worst = 0;
        for (qsizetype i = 1; i < a.size(); ++i)
            worst = std::max(worst, std::abs((b[i].time - b[1].time) - (a[i].time - a[1].time)));
        const double lateMs = summary.value("late_max_ms").toDouble();
        const QString report = QStringLiteral("%1 values, each at its time within %2 ms; the "
                                              "player's lateness: largest %3 ms, 99th "
                                              "percentile %4 ms")
                                   .arg(values.size())
                                   .arg(double(worst) / 1000.0, 0, 'f', 3)
                                   .arg(lateMs, 0, 'f', 3)
                                   .arg(summary.value("late_p99_ms").toDouble(), 0, 'f', 3);
        qInfo("round trip: %s", qPrintable(report));
        QVERIFY2(double(worst) <= std::max(1000.0, lateMs * 1000.0 + 1.0), qPrintable(report));
    }
};

QTEST_GUILESS_MAIN(TestKarvexCli)
#include "tst_karvexcli.moc"
