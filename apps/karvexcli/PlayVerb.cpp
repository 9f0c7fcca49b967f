// play: the outside world from a recording. Drives a card's outside levels on the simulated bench
// through time as a capture (or a table of seconds and values) says, on absolute deadlines, so
// that one late change does not make the ones after it late too.
#include "Values.h"
#include "Verbs.h"

#include "Player.h"
#include "Recording.h"
#include <karvex/qlib32sim.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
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
    // The bounds are inclusive: "0.001" and "1000" pass, while "0.0009" and "1000.5" are refused.
    if (!ok || speed < 0.001 || speed > 1000.0)
        throw UsageError{QStringLiteral("speed '%1' is not allowed: give a factor from 0.001 to "
                                        "1000, such as 2 (twice as fast) or 0.5")
                             .arg(text)};
    return speed;
}

// Waits until fd has something to read, or its end, or until a stop is requested: false then.
// A pipe or a FIFO that never writes is waited on in the event loop, where Ctrl+C is heard.
bool waitForInput(int fd, Stopper &stopper)
{
    // A zero timeout makes poll only look at whether fd is ready now, without blocking. A poll cut
    // short by a signal is repeated.
    pollfd ready{fd, POLLIN, 0};
    int n = 0;
    do
        n = ::poll(&ready, 1, 0);
    while (n < 0 && errno == EINTR);
    // Ready input, an end, an error flag or a failed poll all skip the wait and leave it to the
    // read that follows. The event loop runs only when nothing is ready and no stop is pending
    // yet.
    if (n == 0 && !stopper.requested()) {
        QEventLoop loop;
        // The loop quits on whichever comes first: fd becoming readable, or the stopper's
        // stopRequested.
        QSocketNotifier notifier(fd, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        QObject::connect(&stopper, &Stopper::stopRequested, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // This is checked after the wait as well, so a stop that arrives together with data still
    // returns false.
    return !stopper.requested();
}

// The recording at path (- for standard input), read whole and checked before anything is
// played; nothing when a stop was requested while reading.
std::optional<Recording> load(const QString &path, Stopper &stopper)
{
    // name is what every message calls the source, so a user never sees "-".
    const bool standardInput = path == u"-";
    const QString name = standardInput ? QStringLiteral("standard input") : path;
    const auto cannotRead = [&name](int error) {
        return UsageError{QStringLiteral("cannot read %1: %2")
                              .arg(name, QString::fromLocal8Bit(strerror(error)))};
    };
    // This is refused before any descriptor is used, with a message that says how to give a
    // recording.
    if (standardInput && standardInputWasClosed())
        throw UsageError{QStringLiteral("standard input is closed: there is no recording to read "
                                        "from it; give a FILE, or - with standard input open")};
    int fd = STDIN_FILENO;
    // Only a file named by path is opened here. O_CLOEXEC keeps the descriptor out of any program
    // started later, and an open cut short by a signal is tried again.
    if (!standardInput) {
        // Not waiting in open for a FIFO's writer: the wait is in waitForInput, where a stop is
        // heard.
        do
            fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            throw cannotRead(errno);
    }
    // The guard runs on every return and throw from here on. It closes only a descriptor this
    // function opened; standard input stays open.
    const auto closeFile = qScopeGuard([&] {
        if (!standardInput)
            ::close(fd);
    });
    // A failing fstat is not an error at this point: reading goes on and reports its own error.
    // Only a folder is refused here.
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        throw UsageError{QStringLiteral("cannot read %1: it is a folder").arg(name)};

    RecordingReader reader;
    // The 256 KiB buffer is reused for every read. The reader receives the bytes piece by piece.
    std::vector<char> piece(size_t(256) * 1024);
    for (;;) {
        // Every read is preceded by this wait, so a stop that comes between two pieces ends
        // loading with nothing.
        if (!waitForInput(fd, stopper))
            return std::nullopt;
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        // On the non-blocking descriptor, EAGAIN means the wait returned before any data came. The
        // loop then waits again instead of failing.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            throw cannotRead(errno);
        // A read of zero bytes is the end of the input. A false from feed also ends reading, and
        // finish then decides whether a recording came of it.
        if (got == 0 || !reader.feed(piece.data(), qsizetype(got)))
            break;
        // A signal's note waits in the stopper's pipe: let it through.
        QCoreApplication::processEvents();
    }
    std::optional<Recording> recording = reader.finish();
    if (!recording) {
        const RecordingError &error = reader.error();
        // A known line gives "name:line", for example "card1.vcd:12"; otherwise only the name.
        const QString where =
            error.line > 0 ? QStringLiteral("%1:%2").arg(name).arg(error.line) : name;
        const QString message =
            QStringLiteral("%1: %2; nothing was played").arg(where, error.message);
        // The error's onMachine flag chooses Refusal over UsageError for the same message.
        if (error.onMachine)
            throw Refusal{message};
        throw UsageError{message};
    }
    return recording;
}

// A span of time for a message, exactly: seconds, and as many places as it needs.
QString secondsText(int64_t ns)
{
    // Integer division gives the whole seconds. The remainder is padded to nine digits and its
    // trailing zeros are dropped. So 1500000000 gives "1.5 s", 2000000000 gives "2 s", and 1000
    // gives "0.000001 s".
    QString text = QString::number(ns / 1000000000);
    if (const int64_t part = ns % 1000000000; part != 0) {
        QString places = QStringLiteral("%1").arg(part, 9, 10, QLatin1Char('0'));
        while (places.endsWith(QLatin1Char('0')))
            places.chop(1);
        text += QLatin1Char('.') + places;
    }
    return text + QStringLiteral(" s");
}

// Names the signal that stopped the run, as messages give it. SIGINT is called Ctrl+C, as the help
// text describes it.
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

// Parses every argument first, then loads and checks the whole recording, then checks that the
// card is plugged in, plays it until the player ends or a stop is requested, and reports the
// outcome. Each refusal happens before anything reaches the card.
int runPlay(Invocation &inv)
{
    const int card = parseCard(inv.arguments.at(0));
    const QString path = inv.arguments.at(1);
    // Without --lines every line of the card may be driven (kAllLines).
    const uint32_t lines =
        inv.options.isSet(QStringLiteral("lines"))
            ? parseLines(inv.options.value(QStringLiteral("lines")), QStringLiteral("--lines"))
            : karvex::kAllLines;
    const QString speedText = inv.options.value(QStringLiteral("speed"));
    // speedText is read even without --speed, but it is used only in messages when the option is
    // set. The default speed is 1.
    const double speed = inv.options.isSet(QStringLiteral("speed")) ? parseSpeed(speedText) : 1.0;
    const bool loop = inv.options.isSet(QStringLiteral("loop"));
    std::optional<Recording> loaded = load(path, inv.stopper);
    // load returns nothing only after a stop was requested. A signal number of 0 means the request
    // came from somewhere other than a signal.
    if (!loaded) {
        if (inv.stopper.signalNumber() == 0)
            return 1; // the bench went from under it, and the library said so
        stderrLine(inv.prefix() + QStringLiteral("stopped by %1 while reading %2; nothing was "
                                                 "played")
                                      .arg(stopperName(inv.stopper.signalNumber()),
                                           path == u"-" ? QStringLiteral("standard input") : path));
        // A signal while reading is the user's own choice to stop, so the status is 0 and only a
        // note goes to standard error.
        return 0;
    }
    Recording &recording = *loaded;
    if ((recording.lines & lines) == 0)
        throw UsageError{QStringLiteral("%1 drives lines %2, none of those --lines names; nothing "
                                        "was played")
                             .arg(path, lineList(recording.lines))};
    if (recording.changes.size() == 0)
        throw UsageError{QStringLiteral("%1 never sets a line: nothing to play").arg(path)};
    if (loop && recording.lengthNs == 0)
        throw UsageError{QStringLiteral("%1 lasts no time at all: --loop would repeat it without "
                                        "end in one moment; nothing was played")
                             .arg(path)};
    // lasts is the recording's length scaled by speed. Both limits below are checked against it.
    const int64_t lasts = Player::scaledNs(recording.lengthNs, speed);
    const QString atSpeed = inv.options.isSet(QStringLiteral("speed"))
                                ? QStringLiteral(" at --speed %1").arg(speedText)
                                : QString();
    // The message gives the recording's own length and names --speed when it was set. The loop
    // message below gives the scaled length instead.
    if (lasts > Player::kLongestWaitNs)
        throw UsageError{QStringLiteral("%1 ends %2 after its start, which%3 is longer than play "
                                        "waits (100 years); nothing was played")
                             .arg(path, secondsText(recording.lengthNs), atSpeed)};
    if (loop && lasts < Player::kShortestLoopNs)
        throw UsageError{QStringLiteral("%1 lasts %2%3: a --loop round shorter than 1 ms would "
                                        "change the levels faster than play keeps time; play it "
                                        "slower or repeat its changes in the file; nothing was "
                                        "played")
                             .arg(path, secondsText(lasts), atSpeed)};
    const QString bench = sharedBenchName();
    // Card numbers on the command line start at 1, while the bench's index starts at 0: card 1 is
    // index 0.
    const uint32_t index = uint32_t(card - 1);
    // This is checked before the Player is built, so a card that is not plugged in is refused with
    // nothing played.
    if (!QSimAttached(index))
        throw Refusal{QStringLiteral("card %1 is not plugged in on the bench %2 (karvex bench "
                                     "plug %1); nothing was played")
                          .arg(card)
                          .arg(bench)};

    // The callback requests a stop on the invocation's stopper whenever the player calls it. That
    // request is what ends runUntilStopped below.
    Player player(index, recording, lines, speed, loop, [&inv] { inv.stopper.request(); });
    QString error;
    if (!player.start(error))
        throw Refusal{QStringLiteral("%1; nothing was played").arg(error)};
    // A player that has already ended after start is not waited on. Otherwise the event loop runs
    // until a stop is requested.
    if (!player.ended())
        inv.stopper.runUntilStopped();
    // stop is always called, whatever ended the run, and the counts and lateness are read after
    // it.
    player.stop();

    const int64_t elapsed = player.elapsedNs();
    // The levels are read once play has stopped and are masked to the card's lines. They feed both
    // the stop message and the "outside" field.
    const uint32_t outside = QSimInputLevels(index) & karvex::kAllLines;
    const int signalNumber = inv.stopper.signalNumber();
    // At most one message is printed, chosen in this order: pulled, then the player's failure,
    // then a stop by signal.
    if (player.pulled())
        stderrLine(inv.prefix() +
                   QStringLiteral("card %1 was pulled %2 into the play: %3 reached it, the "
                                  "rest were not played")
                       .arg(card)
                       .arg(secondsText(player.pulledAtNs() / 1000000 * 1000000))
                       .arg(counted(qint64(player.applied()), "change", "changes")));
    else if (!player.failure().isEmpty())
        stderrLine(
            inv.prefix() +
            QStringLiteral("%1: the rest of the changes were not played").arg(player.failure()));
    else if (!player.done() && signalNumber != 0)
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
                   {QStringLiteral("pulled"), player.pulled()},
                   {QStringLiteral("outside"), hexLines(outside)}});
    // A pulled card or a failure gives status 1. A finished play or a stop by signal gives 0.
    return player.pulled() || !player.failure().isEmpty() ? 1 : 0;
}

} // namespace

// Describes the play verb for the command line: exactly two arguments, the three options, and
// runPlay to run it.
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
            "back or an unknown wire is reported with its line, status 2, and nothing is played; "
            "so is a recording whose last change lies more than 100 years ahead at this speed, "
            "or a --loop shorter than 1 ms. A card pulled mid-play ends it with status 1, saying "
            "how many changes reached the card. Ctrl+C or SIGTERM leaves the levels as they are "
            "at that moment and says so. Only on the simulated bench.",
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
