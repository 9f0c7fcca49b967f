// probe: what every program does to a card of the simulated bench, read from the bench's event
// ring without opening the card.
#include "Values.h"
#include "Verbs.h"

#include "BenchFollower.h"
#include "CaptureOutput.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// Often enough that the ring (65,536 events) cannot run over between two looks even with every
// card of the bench written at 1 kHz.
constexpr int kPollMs = 10;

// Nanoseconds from start to ns, 0 for a time before the start; in unsigned arithmetic, so that
// no time a bench holds can overflow it.
int64_t nsSince(uint64_t start, uint64_t ns)
{
    const uint64_t since = ns > start ? ns - start : 0;
    return int64_t(std::min<uint64_t>(since, uint64_t(std::numeric_limits<int64_t>::max())));
}

// What the command line asked for.
struct ProbeRequest
{
    int card = 0;
    qint64 durationMs = -1;
    QString vcdPath;
    QString savePath;
    bool bus = false;
    QStringList program; // what to run under the capture, after --
};

ProbeRequest parseProbe(const Invocation &inv)
{
    ProbeRequest request;
    request.card = parseCard(inv.arguments.at(0));
    request.durationMs = inv.durationMs(-1);
    request.vcdPath = inv.options.value(QStringLiteral("vcd"));
    if (inv.options.isSet(QStringLiteral("vcd")) && request.vcdPath.isEmpty())
        throw UsageError{QStringLiteral("--vcd needs the name of the file to write")};
    request.bus = inv.options.isSet(QStringLiteral("bus"));
    if (request.bus && request.vcdPath.isEmpty())
        throw UsageError{QStringLiteral("--bus shapes the VCD file: give --vcd FILE with it")};
    request.savePath = inv.options.value(QStringLiteral("gtkw"));
    if (inv.options.isSet(QStringLiteral("gtkw")) && request.savePath.isEmpty())
        throw UsageError{QStringLiteral("--gtkw needs the name of the file to write")};
    if (!request.savePath.isEmpty() && request.vcdPath.isEmpty())
        throw UsageError{QStringLiteral("--gtkw opens a VCD file: give --vcd FILE with it")};
    if (!request.savePath.isEmpty() && QFileInfo(request.savePath).absoluteFilePath() ==
                                           QFileInfo(request.vcdPath).absoluteFilePath())
        throw UsageError{QStringLiteral("--gtkw and --vcd name the same file")};
    request.program = inv.arguments.mid(1);
    if (!request.program.isEmpty()) {
        // A second word is a program only after --: "probe 1 2" is a mistake, not a program 2.
        const QStringList all = QCoreApplication::arguments();
        const qsizetype dashes = all.indexOf(QStringLiteral("--"));
        if (dashes < 0 || all.mid(dashes + 1) != request.program)
            throw UsageError{QStringLiteral("unexpected argument '%1': a program to run under the "
                                            "probe comes after --")
                                 .arg(request.program.first())};
        if (request.durationMs >= 0)
            throw UsageError{QStringLiteral("--seconds and a program both end the recording: "
                                            "give one of them")};
    }
    return request;
}

// The output the command line asked for; nullptr, said on standard error, when its files may
// not be written.
std::unique_ptr<CaptureOutput> openOutput(Invocation &inv, const ProbeRequest &request)
{
    if (!request.vcdPath.isEmpty()) {
        QString error;
        std::unique_ptr<VcdOutput> vcd =
            VcdOutput::open(request.vcdPath, request.savePath, request.bus, error);
        if (!vcd)
            stderrLine(inv.prefix() + error);
        return vcd;
    }
    Output &out = inv.out;
    if (out.json())
        return std::make_unique<JsonOutput>(
            [&out](const QJsonObject &object) { out.print(QString(), object); });
    return std::make_unique<TextOutput>([&out](const QString &line) { out.print(line, {}); });
}

// Follows the card into an output, and keeps count of what it saw and of what went wrong.
class Capture
{
public:
    Capture(Invocation &inv, int card, CaptureOutput &output)
        : m_inv(inv), m_card(card), m_output(output), m_follower(uint32_t(card - 1))
    {
    }

    void begin(const QString &bench)
    {
        m_bench = bench;
        m_follower.start();
        m_startNs = monotonicNs();
        m_lines = m_follower.card().levels();
        m_mask = m_follower.card().mask;
        m_output.begin({m_card, bench, m_lines, m_mask});
    }

    // Hands on every event since the last look.
    void drain()
    {
        if (m_benchLost)
            return;
        m_follower.poll([this](const QSimEvent &event,
                               const karvex::CardState &after) { onEvent(event, after); },
                        [this](uint64_t first, uint64_t count) { onGap(first, count); },
                        [this](const QString &what) { onDamage(what); });
        if (QSimBenchLost()) {
            m_benchLost = true;
            m_inv.stopper.request();
        }
        if (!m_output.flush(m_writeError))
            m_inv.stopper.request();
    }

    int64_t elapsedNs() const { return nsSince(m_startNs, monotonicNs()); }
    quint64 events() const { return m_events; }
    quint64 changes() const { return m_changes; }
    quint64 lost() const { return m_lost; }
    // A recording with a hole in it is no faithful record.
    bool faithful() const { return m_lost == 0 && !m_damaged && !m_benchLost; }

private:
    void onEvent(const QSimEvent &event, const karvex::CardState &after)
    {
        ++m_events;
        const uint32_t lines = after.levels();
        if (lines != m_lines || after.mask != m_mask)
            ++m_changes;
        m_output.change(nsSince(m_startNs, event.timeNs), event, lines, after.mask);
        m_lines = lines;
        m_mask = after.mask;
    }

    void onGap(uint64_t first, uint64_t count)
    {
        m_lost += count;
        stderrLine(m_inv.prefix() +
                   QStringLiteral("%1 events lost (numbers %2 to %3): the bench's ring moved on "
                                  "before they were read")
                       .arg(count)
                       .arg(first)
                       .arg(first + count - 1));
        m_output.gap(first, count);
    }

    // The library has said in a line of its own that the bench went from under us: nothing
    // more can be seen. Damage to a bench that is still there is said once, and recording goes
    // on.
    void onDamage(const QString &what)
    {
        if (QSimBenchLost() || m_damaged)
            return;
        m_damaged = true;
        stderrLine(m_inv.prefix() + QStringLiteral("the bench %1 is damaged: %2; what cannot be "
                                                   "right is left out of the recording")
                                        .arg(m_bench, what));
    }

    Invocation &m_inv;
    int m_card;
    CaptureOutput &m_output;
    BenchFollower m_follower;
    QString m_bench;
    uint64_t m_startNs = 0;
    uint32_t m_lines = 0;
    uint32_t m_mask = 0;
    quint64 m_events = 0;
    quint64 m_changes = 0;
    quint64 m_lost = 0;
    bool m_damaged = false;
    bool m_benchLost = false;
    QString m_writeError;
};

// Whether the terminal's Ctrl+C (or its hang-up) reached the program as well as the probe: they
// share the terminal's foreground process group. Passed on, it would be the program's second
// signal, which ends a program such as karvex at once, without closing its card.
bool terminalSignalsThem()
{
    const FileDescriptor tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
    return tty.isOpen() && ::tcgetpgrp(tty.get()) == ::getpgrp();
}

// Runs the program with the probe's standard input, output and error, looking at the card every
// kPollMs until the program ends; passes the probe's stop signals on to it. Its status as a shell
// gives it: the exit status, 128 + N for a program ended by signal N, 127 for a program that
// could not be found and 126 for one that could not be run.
int runProgram(Invocation &inv, const QStringList &program, Capture &capture)
{
    std::vector<QByteArray> words;
    for (const QString &word : program)
        words.push_back(QFile::encodeName(word));
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The program starts as a shell would start it: no signal blocked, and the signals that the
    // probe ignores or catches back to their defaults.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, s);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed =
        ::posix_spawnp(&pid, argv.front(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        stderrLine(inv.prefix() +
                   QStringLiteral("cannot run %1: %2")
                       .arg(program.first(), QString::fromLocal8Bit(std::strerror(failed))));
        return failed == ENOENT ? 127 : 126;
    }

    int status = 0;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        capture.drain();
        if (::waitpid(pid, &status, WNOHANG) == pid)
            loop.quit();
    });
    // A stop of the probe's own (its output or its bench gone) does not end the program: only
    // the program's end ends the recording.
    const auto passOn = [&] {
        const int signal = inv.stopper.signalNumber();
        if (signal != 0 && (signal == SIGTERM || !terminalSignalsThem()))
            ::kill(pid, signal);
    };
    QObject::connect(&inv.stopper, &Stopper::stopRequested, &loop, passOn);
    if (inv.stopper.requested())
        passOn();
    poll.start(kPollMs);
    loop.exec();
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Ends the output and, for a file, says what it holds; the status of the recording.
int finish(Invocation &inv, const ProbeRequest &request, const Capture &capture,
           CaptureOutput &output)
{
    const int64_t endNs = capture.elapsedNs();
    const QStringList problems = output.end(endNs);
    for (const QString &problem : problems)
        stderrLine(inv.prefix() + problem);
    if (!problems.isEmpty())
        return 1;
    if (!request.vcdPath.isEmpty()) {
        QJsonObject fields{{QStringLiteral("card"), request.card},
                           {QStringLiteral("events"), qint64(capture.events())},
                           {QStringLiteral("changes"), qint64(capture.changes())},
                           {QStringLiteral("lost"), qint64(capture.lost())},
                           {QStringLiteral("seconds"), double(endNs) / 1e9},
                           {QStringLiteral("vcd"), request.vcdPath}};
        if (!request.savePath.isEmpty())
            fields.insert(QStringLiteral("gtkw"), request.savePath);
        inv.out.print(
            QStringLiteral("%1 events, %2 changes in %3 s written to %4%5")
                .arg(capture.events())
                .arg(capture.changes())
                .arg(double(endNs) / 1e9, 0, 'f', 3)
                .arg(request.vcdPath,
                     request.savePath.isEmpty()
                         ? QString()
                         : QStringLiteral(" (to view: gtkwave %1)").arg(request.savePath)),
            fields);
    }
    return capture.faithful() ? 0 : 1;
}

int runProbe(Invocation &inv)
{
    const ProbeRequest request = parseProbe(inv);
    const QString bench = sharedBenchName();
    const std::unique_ptr<CaptureOutput> output = openOutput(inv, request);
    if (!output)
        return 1;

    Capture capture(inv, request.card, *output);
    capture.begin(bench);
    int programStatus = 0;
    if (request.program.isEmpty()) {
        QTimer poll;
        poll.setTimerType(Qt::PreciseTimer);
        QObject::connect(&poll, &QTimer::timeout, [&capture] { capture.drain(); });
        poll.start(kPollMs);
        inv.stopper.runUntilStopped(request.durationMs);
        poll.stop();
    } else {
        programStatus = runProgram(inv, request.program, capture);
    }
    capture.drain();
    const int status = finish(inv, request, capture, *output);
    // The program's failure is what a caller asked about first; a sound run of it still fails
    // when its recording is not whole.
    return programStatus != 0 ? programStatus : status;
}

// The card and the words of a program to run: far more than a command line holds.
constexpr int kMostProgramWords = 1 << 20;

} // namespace

Verb probeVerb()
{
    return {
        .name = "probe",
        .arguments = "CARD [-- PROGRAM [ARG...]]",
        .minArguments = 1,
        .maxArguments = kMostProgramWords,
        .summary = "Records what every program does to a card of the simulated bench.",
        .description =
            "Reads the bench's event ring without opening the card, so it sees the card as other "
            "programs use it: opens, closes, writes and direction changes, with the lines they "
            "leave. Prints each event, or with --vcd writes a VCD file (time in microseconds, "
            "wires bit0 to bit23 for the lines and dir0 to dir2 for the ports' directions, "
            "1 = output) for GTKWave or PulseView; --gtkw also writes a GTKWave save file that "
            "opens the capture with those wires on show (gtkwave FILE.gtkw). Runs until Ctrl+C or "
            "SIGTERM, or for "
            "--seconds. Events that the ring dropped before they were read are reported on "
            "standard error and make the exit status 1, and so does a damaged bench, or one whose "
            "file goes from under the probe (which then ends). It never writes over a bench file. "
            "With -- PROGRAM ARGS after the options, the probe records from before the program "
            "starts (so its first open is in the capture) until it ends, passes Ctrl+C and "
            "SIGTERM on to it, and exits with its status (128 + N when signal N ended it; "
            "otherwise the probe's own). Only on the simulated bench.",
        .example = "karvex probe 1 --seconds 5 --vcd card1.vcd --gtkw card1.gtkw",
        .options =
            {secondsOption(QStringLiteral("How long to record. Default: until Ctrl+C.")),
             QCommandLineOption(
                 QStringLiteral("vcd"),
                 QStringLiteral("Write a VCD file instead of printing events. Default: "
                                "print them."),
                 QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("gtkw"),
                                QStringLiteral("Also write a GTKWave save file that shows the "
                                               "lines and directions of the VCD file. Default: "
                                               "none."),
                                QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("bus"),
                                QStringLiteral("Add the 24 lines as one vector to the VCD file "
                                               "(some readers stop at vectors)."))},
        .run = runProbe};
}
