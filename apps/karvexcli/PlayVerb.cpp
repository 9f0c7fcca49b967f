// play: the outside world from a recording. Drives a card's outside levels on the simulated bench
// through time as a capture (or a table of seconds and values) says, on absolute deadlines, so
// that one late change does not make the ones after it late too.
#include "Values.h"
#include "Verbs.h"

#include "Player.h"
#include "Recording.h"
#include <karvex/qlib32sim.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// A speed factor: a positive decimal number, 0.001 to 1000.
double parseSpeed(const QString &text)
{
    bool ok = !text.isEmpty();
    for (const QChar c : text)
        ok = ok && ((c >= u'0' && c <= u'9') || c == u'.');
    const double speed = ok ? text.toDouble(&ok) : 0.0;
    if (!ok || speed < 0.001 || speed > 1000.0)
        throw UsageError{QStringLiteral("speed '%1' is not allowed: give a factor from 0.001 to "
                                        "1000, such as 2 (twice as fast) or 0.5")
                             .arg(text)};
    return speed;
}

Recording load(const QString &path)
{
    QFile file;
    const bool standardInput = path == u"-";
    const QString name = standardInput ? QStringLiteral("standard input") : path;
    if (standardInput && standardInputWasClosed())
        throw UsageError{QStringLiteral("standard input is closed: there is no recording to read "
                                        "from it; give a FILE, or - with standard input open")};
    if (!standardInput && QFileInfo(path).isDir())
        throw UsageError{QStringLiteral("cannot read %1: it is a folder").arg(path)};
    const bool opened = standardInput ? file.open(stdin, QIODevice::ReadOnly)
                                      : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened)
        throw UsageError{QStringLiteral("cannot read %1: %2").arg(name, file.errorString())};
    RecordingError error;
    std::optional<Recording> recording = readRecording(file, error);
    if (file.error() != QFileDevice::NoError)
        throw UsageError{QStringLiteral("cannot read %1: %2").arg(name, file.errorString())};
    if (!recording) {
        const QString where =
            error.line > 0 ? QStringLiteral("%1:%2").arg(name).arg(error.line) : name;
        throw UsageError{QStringLiteral("%1: %2; nothing was played").arg(where, error.message)};
    }
    return std::move(*recording);
}

QString stopperName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("Ctrl+C");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    case SIGQUIT:
        return QStringLiteral("SIGQUIT");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

int runPlay(Invocation &inv)
{
    const int card = parseCard(inv.arguments.at(0));
    const QString path = inv.arguments.at(1);
    const uint32_t lines =
        inv.options.isSet(QStringLiteral("lines"))
            ? parseLines(inv.options.value(QStringLiteral("lines")), QStringLiteral("--lines"))
            : karvex::kAllLines;
    const double speed = inv.options.isSet(QStringLiteral("speed"))
                             ? parseSpeed(inv.options.value(QStringLiteral("speed")))
                             : 1.0;
    const bool loop = inv.options.isSet(QStringLiteral("loop"));
    const Recording recording = load(path);
    if ((recording.lines & lines) == 0)
        throw UsageError{QStringLiteral("%1 drives lines %2, none of those --lines names; nothing "
                                        "was played")
                             .arg(path, lineList(recording.lines))};
    if (recording.changes.isEmpty())
        throw UsageError{QStringLiteral("%1 never sets a line: nothing to play").arg(path)};
    if (loop && recording.lengthNs == 0)
        throw UsageError{QStringLiteral("%1 lasts no time at all: --loop would repeat it without "
                                        "end in one moment; nothing was played")
                             .arg(path)};
    const QString bench = sharedBenchName();
    const uint32_t index = uint32_t(card - 1);
    if (!QSimAttached(index))
        throw Refusal{QStringLiteral("card %1 is not plugged in on the bench %2 (karvex bench "
                                     "plug %1); nothing was played")
                          .arg(card)
                          .arg(bench)};

    Player player(index, recording, lines, speed, loop, [&inv] { inv.stopper.request(); });
    QString error;
    if (!player.start(error))
        throw Refusal{QStringLiteral("no timer to play on: %1").arg(error)};
    if (!player.done())
        inv.stopper.runUntilStopped();
    player.stop();

    const int64_t elapsed = player.elapsedNs();
    const uint32_t outside = QSimInputLevels(index) & karvex::kAllLines;
    const int signalNumber = inv.stopper.signalNumber();
    if (!player.done() && signalNumber != 0)
        stoppedLine(inv.prefix() +
                    QStringLiteral("stopped by %1: the outside levels of card %2 stay as they are, "
                                   "%3")
                        .arg(stopperName(signalNumber))
                        .arg(card)
                        .arg(hexLines(outside)));
    const Lateness &late = player.lateness();
    const QString rounds =
        loop ? QStringLiteral(" (%1 times through)").arg(player.round() + 1) : QString();
    inv.out.print(QStringLiteral("%1 played onto card %2 in %3 s%4; lateness: largest %5 ms, 99th "
                                 "percentile %6 ms")
                      .arg(counted(qint64(player.applied()), "change", "changes"))
                      .arg(card)
                      .arg(double(elapsed) / 1e9, 0, 'f', 3)
                      .arg(rounds)
                      .arg(late.maxMs(), 0, 'f', 3)
                      .arg(late.percentileMs(0.99), 0, 'f', 3),
                  {{QStringLiteral("card"), card},
                   {QStringLiteral("changes"), qint64(player.applied())},
                   {QStringLiteral("seconds"), double(elapsed) / 1e9},
                   {QStringLiteral("late_max_ms"), late.maxMs()},
                   {QStringLiteral("late_p99_ms"), late.percentileMs(0.99)},
                   {QStringLiteral("finished"), player.done()},
                   {QStringLiteral("outside"), hexLines(outside)}});
    return 0;
}

} // namespace

Verb playVerb()
{
    return {
        .name = "play",
        .arguments = "CARD FILE",
        .minArguments = 2,
        .maxArguments = 2,
        .summary = "Plays a recording onto a card's outside levels (simulated bench).",
        .description =
            "Acts as the outside world: sets the levels that drive the card's input lines as the "
            "recording says, at the times it says, whether or not a program holds the card. FILE "
            "(- for standard input) is a VCD file as karvex probe --vcd writes it (wires bit0 to "
            "bit23, or the vector lines; dir0 to dir2 are passed over) or CSV rows of "
            "seconds,value. Each change is applied at its own deadline from the start, so that "
            "lateness does not add up; at the end it prints how many changes it applied and the "
            "largest and 99th-percentile lateness. A file that cannot be read, a time that goes "
            "back or an unknown wire is reported with its line, status 2, and nothing is played. "
            "Ctrl+C or SIGTERM leaves the levels as they are at that moment and says so. Only on "
            "the simulated bench.",
        .example = "karvex play 2 card1.vcd --lines 0-7 --speed 2",
        .options =
            {QCommandLineOption(QStringLiteral("lines"),
                                QStringLiteral("Only these lines (such as 0-7,12); the others keep "
                                               "their levels. Default: all."),
                                QStringLiteral("LIST")),
             QCommandLineOption(QStringLiteral("speed"),
                                QStringLiteral("Play X times as fast (0.001 to 1000). Default: 1."),
                                QStringLiteral("X")),
             QCommandLineOption(QStringLiteral("loop"),
                                QStringLiteral("Start over at the end, until Ctrl+C or SIGTERM."))},
        .run = runPlay};
}
