// Python's headers before Qt's: Qt's "slots" keyword would otherwise rename a field of theirs.
#include <pybind11/pybind11.h>

#include "PyBench.h"

#ifdef KARVEX_SIMULATED_CARDS
#include "Errors.h"
#include "PyCard.h"
#include "QtThread.h"

#include "Player.h"
#include "Recording.h"
#include "Values.h"
#include "benchreset.h"
#include <karvex/qlib32sim.h>

#include <QFile>

#include <pybind11/stl.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#endif

namespace py = pybind11;

namespace karvex::python {

#ifdef KARVEX_SIMULATED_CARDS
namespace {

// Guards g_report between keepReport, installed as the library's report handler, and takeReport.
std::mutex g_reportMutex;
std::string g_report;           // the library's latest line, until an exception takes it
// Starts at 1 and grows by one only after a successful move in useBench; Python reads it through
// _bench_generation.
uint64_t g_benchGeneration = 1; // counts the moves to another bench

// Only the latest line is kept: each report replaces the one before.
void keepReport(const char *line)
{
    const std::lock_guard lock(g_reportMutex);
    g_report = line;
}

// Decodes the kept line from the local 8-bit encoding and empties it, so one report goes into at
// most one exception; it gives empty text when nothing has come since.
QString takeReport()
{
    const std::lock_guard lock(g_reportMutex);
    QString out = QString::fromLocal8Bit(g_report.c_str());
    g_report.clear();
    return out;
}

// Runs a parser and turns its UsageError into the Python UsageError and any other Refusal into the
// plain Error, each with the parser's message; raise never returns, so each path returns the
// parsed value or throws.
template <typename F> auto parsing(F &&f)
{
    try {
        return f();
    } catch (const UsageError &e) {
        raise(ErrorKind::UsageError, e.message);
    } catch (const Refusal &e) {
        raise(ErrorKind::Error, e.message);
    }
}

QString text(const py::handle &number)
{
    return qstring(number);
}

// Card numbers go through the same text parser the command line uses, so a Python int is judged by
// the command line's rules.
int cardNumber(const py::int_ &card)
{
    return parsing([&] { return parseCard(text(card)); });
}

// Lines as a caller gives them: a mask, a list of line numbers, or text as the command line
// takes it ("0-7,12", "all", "none").
uint32_t linesFrom(const py::handle &lines, const QString &what)
{
    // A string is a line list as typed, such as "0-7,12", "all" or "none".
    if (py::isinstance<py::str>(lines))
        return parsing([&] { return parseLines(qstring(lines), what); });
    // A single int is a mask, checked against kAllLines by parseValue.
    if (py::isinstance<py::int_>(lines))
        return parsing([&] { return parseValue(qstring(lines), kAllLines, what); });
    // Anything else is iterated as line numbers and their bits are ORed together: [0, 2, 2] gives
    // 0b101 = 5, and an empty iterable gives 0.
    uint32_t mask = 0;
    for (const py::handle line : py::iter(lines)) {
        if (!py::isinstance<py::int_>(line))
            raise(ErrorKind::UsageError,
                  QStringLiteral("%1 takes line numbers 0 to 23, a mask or text such as 0-7,12")
                      .arg(what));
        // parseLine checks the range before the shift, so the shift never goes past the card's
        // lines.
        mask |= 1u << parsing([&] { return parseLine(qstring(line)); });
    }
    return mask;
}

QString benchName()
{
    return QString::fromLocal8Bit(QSimBenchName());
}

// Turns a 1-based card number into the 0-based slot the library takes (card 3 is slot 2), raising
// NoCard when that slot has no card.
uint32_t pluggedSlot(int card)
{
    const uint32_t index = uint32_t(card - 1);
    if (!QSimAttached(index))
        raise(ErrorKind::NoCard,
              QStringLiteral("card %1 is not plugged in on the bench %2 (karvex bench plug %1)")
                  .arg(card)
                  .arg(benchName()));
    return index;
}

// One word per port, taken from its bit in the mask: a set bit is out and a clear bit is in, so
// with bits 0 and 2 set the first and third words are out.
QString portWords(uint32_t mask)
{
    QStringList words;
    for (int port = 0; port < kPortsPerCard; ++port)
        words.append(mask & (1u << port) ? QStringLiteral("out") : QStringLiteral("in"));
    return words.join(QLatin1Char(','));
}

// A request for the bench already in use returns at once, except for the name "private", which
// always goes to QSimUseBench again.
void useBench(const std::string &name)
{
    if (name == QSimBenchName() && name != "private")
        return;
    // Refuses to move while this process holds cards open, as PyCard::openCount counts them; the
    // text says "a card" for one and "N cards" for more.
    if (const int open = PyCard::openCount(); open > 0)
        raise(ErrorKind::UsageError,
              QStringLiteral("this program holds %1 open on the bench %2: close them before it "
                             "moves to the bench %3")
                  .arg(open == 1 ? QStringLiteral("a card") : QStringLiteral("%1 cards").arg(open))
                  .arg(benchName())
                  .arg(QString::fromStdString(name)));
    // Drops any old report first, so that the text raised on failure is the one this call left.
    takeReport();
    if (!QSimUseBench(name.c_str()))
        raise(ErrorKind::UsageError, takeReport());
    ++g_benchGeneration;
}

// Gives one dict per card slot, numbered from 1. An empty slot carries only card, plugged and
// text; a plugged one also carries holder, directions and the four level words masked to the
// card's lines.
py::list show()
{
    py::list out;
    for (uint32_t index = 0; index < uint32_t(TKarvex::CardCount); ++index) {
        const int card = int(index) + 1;
        py::dict place;
        place["card"] = card;
        place["plugged"] = QSimAttached(index) != 0;
        if (!QSimAttached(index)) {
            place["text"] = QStringLiteral("card %1: empty").arg(card).toStdString();
            out.append(place);
            continue;
        }
        QSimHolderInfo holder{};
        QString held = QStringLiteral("free");
        py::object who = py::none();
        // A running holder gives a (name, pid) tuple; one that has ended leaves the card free, but
        // its pid is named in the text; any other answer means free, with holder None.
        switch (QSimHolder(index, &holder)) {
        case QSIM_HOLDER_HELD:
            held = QStringLiteral("held by %1 (pid %2)")
                       .arg(QString::fromLocal8Bit(holder.name))
                       .arg(holder.pid);
            who = py::make_tuple(QString::fromLocal8Bit(holder.name).toStdString(), holder.pid);
            break;
        case QSIM_HOLDER_ENDED:
            held = QStringLiteral("free (pid %1 held it and ended)").arg(holder.pid);
            break;
        default:
            break;
        }
        const uint32_t mask = QSimDirectionMask(index);
        const uint32_t latch = QSimOutputLatch(index);
        const uint32_t outside = QSimInputLevels(index);
        const uint32_t stuck = QSimStuckLow(index);
        const uint32_t lines = QSimLineLevels(index);
        place["holder"] = who;
        place["directions"] = portWords(mask).toStdString();
        // Masked with kAllLines so bits above the card's lines never reach Python.
        place["latch"] = latch & kAllLines;
        place["outside"] = outside & kAllLines;
        place["stuck"] = stuck & kAllLines;
        place["lines"] = lines & kAllLines;
        place["text"] = QStringLiteral("card %1: plugged in, %2, directions %3, latch %4, outside "
                                       "%5, stuck low %6, lines %7")
                            .arg(card)
                            .arg(held, portWords(mask), hexLines(latch), hexLines(outside),
                                 lineList(stuck), hexLines(lines))
                            .toStdString();
        out.append(place);
    }
    return out;
}

// Changes the slot only when its state differs from the one asked for and returns whether it did,
// so plugging a card that is already plugged in returns False.
bool plug(const py::int_ &card, bool in)
{
    const uint32_t index = uint32_t(cardNumber(card) - 1);
    const bool changed = (QSimAttached(index) != 0) != in;
    if (changed) {
        if (in)
            QSimAttach(index);
        else
            QSimDetach(index);
    }
    return changed;
}

uint32_t inputs(const py::int_ &card, const py::int_ &value, const py::object &lines)
{
    // Card, value and lines are all parsed before the slot is checked, so a bad argument is
    // reported as UsageError even for an empty slot.
    const int number = cardNumber(card);
    const uint32_t levels =
        parsing([&] { return parseValue(text(value), kAllLines, QStringLiteral("value")); });
    const uint32_t chosen = lines.is_none() ? kAllLines : linesFrom(lines, QStringLiteral("lines"));
    const uint32_t index = pluggedSlot(number);
    // Bits 24 to 31 of the outside word are no line's, and lines not named keep their levels.
    const uint32_t outside = (QSimInputLevels(index) & ~chosen) | (levels & chosen);
    QSimSetInputLevels(index, outside);
    return outside & kAllLines;
}

uint32_t stuck(const py::int_ &card, const py::object &lines)
{
    // The given lines replace the whole stuck-low mask rather than adding to the old one.
    const int number = cardNumber(card);
    const uint32_t mask = linesFrom(lines, QStringLiteral("lines"));
    QSimSetStuckLow(pluggedSlot(number), mask);
    return mask;
}

// Lists every running holder as a (card, name, pid) tuple. Without force, any holder makes it
// raise CardHeld. With force, or with no holders, the bench starts over and the list of cards
// taken is returned, empty when none were held.
py::list reset(bool force)
{
    py::list taken;
    QStringList text;
    for (const CardHolder &holder : runningHolders()) {
        const QString name = QString::fromLocal8Bit(holder.name.c_str());
        text.append(QStringLiteral("%1 (pid %2) holds card %3")
                        .arg(name)
                        .arg(holder.pid)
                        .arg(holder.deviceIndex + 1));
        taken.append(py::make_tuple(int(holder.deviceIndex) + 1, name.toStdString(), holder.pid));
    }
    if (!text.isEmpty() && !force) {
        // The first holder supplies the program and pid that the CardHeld exception carries.
        const CardHolder first = runningHolders().front();
        raiseHeld(QStringLiteral("the bench %1 is in use: %2; end those programs first, or give "
                                 "force=True to take the cards from them")
                      .arg(benchName(), text.join(QStringLiteral(", "))),
                  QString::fromLocal8Bit(first.name.c_str()), long(first.pid));
    }
    startBenchOver();
    return taken;
}

// ---- play ------------------------------------------------------------------------------------

QString secondsText(int64_t ns)
{
    // Gives whole seconds, then the nine-digit fraction with its trailing zeros dropped:
    // 1500000000 ns gives "1.5 s", 2000000000 gives "2 s" and 1 ns gives "0.000000001 s".
    QString out = QString::number(ns / 1000000000);
    if (const int64_t part = ns % 1000000000; part != 0) {
        QString places = QStringLiteral("%1").arg(part, 9, 10, QLatin1Char('0'));
        while (places.endsWith(QLatin1Char('0')))
            places.chop(1);
        out += QLatin1Char('.') + places;
    }
    return out + QStringLiteral(" s");
}

QString counted(quint64 count)
{
    // Only a count of exactly 1 takes "change"; 0 and every other count take "changes".
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("change")
                                                             : QStringLiteral("changes"));
}

// Reads the file whole, waiting on a FIFO with Ctrl+C heard; the reader's rules and texts.
std::optional<Recording> readFile(const QString &path, RecordingReader &reader)
{
    // raise never returns, so each call of cannotRead ends readFile with a UsageError that carries
    // the system's text for errno.
    const auto cannotRead = [&path](int error) {
        raise(ErrorKind::UsageError, QStringLiteral("cannot read %1: %2")
                                         .arg(path, QString::fromLocal8Bit(strerror(error))));
    };
    int fd = -1;
    // Opened non-blocking so that opening a FIFO does not wait for a writer, and retried when a
    // signal interrupts the open.
    do
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        cannotRead(errno);
    // Closes the descriptor on every way out, including the exceptions that raise throws.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info = {};
    // A folder is refused before any read; a failed fstat is not an error here, and the read
    // reports any problem.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        raise(ErrorKind::UsageError, QStringLiteral("cannot read %1: it is a folder").arg(path));
    std::vector<char> piece(size_t(256) * 1024);
    for (;;) {
        ssize_t got = 0;
        {
            // The GIL is released only around poll and read, and each poll waits at most
            // kSignalSliceMs, so Python's signal handlers run at least every slice.
            const py::gil_scoped_release released;
            pollfd ready{fd, POLLIN, 0};
            const int n = ::poll(&ready, 1, kSignalSliceMs);
            // -2 stands for nothing read yet: a poll timeout or poll error, or a read that was
            // interrupted or would block; the loop then runs the signal handlers and waits again.
            got = n > 0 ? ::read(fd, piece.data(), piece.size()) : -2;
            if (got == -1 && (errno == EINTR || errno == EAGAIN))
                got = -2;
        }
        if (got == -2) {
            checkSignals();
            continue;
        }
        if (got < 0)
            cannotRead(errno);
        // End of file, or a feed the reader refuses, ends the loop; finish then gives the
        // recording, or nothing, with the reason in reader.error().
        if (got == 0 || !reader.feed(piece.data(), qsizetype(got)))
            break;
    }
    return reader.finish();
}

struct PlayResult
{
    int card = 0;
    quint64 changes = 0;
    double seconds = 0;
    // Starts at 1, so a play that is not looped counts one time through.
    quint64 rounds = 1;
    double lateMaxMs = 0;
    double lateP99Ms = 0;
    bool finished = false;
    uint32_t outside = 0;
    std::string text;
    bool pulled = false;
};

// Checks every argument and the recording before touching the card, then plays it on the Qt thread
// while this thread waits for the end. Each refusal message ends in "nothing was played"; a card
// pulled or a player failure during the play raises after the player has been stopped.
PlayResult play(const py::int_ &cardArg, const py::object &source, double speed, bool loop,
                const py::object &linesArg)
{
    const int card = cardNumber(cardArg);
    const uint32_t lines =
        linesArg.is_none() ? kAllLines : linesFrom(linesArg, QStringLiteral("lines"));
    // Uses the float's repr so messages show the speed as Python writes it.
    const QString speedText = qstring(py::repr(py::float_(speed)));
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(speed >= 0.001 && speed <= 1000.0))
        raise(ErrorKind::UsageError,
              QStringLiteral("speed '%1' is not allowed: give a factor from 0.001 to 1000, such "
                             "as 2 (twice as fast) or 0.5")
                  .arg(speedText));

    RecordingReader reader;
    QString name;
    std::optional<Recording> loaded;
    // Strings and path-like objects name a file through os.fspath; any other object is iterated as
    // pairs.
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        name = qstring(py::module_::import("os").attr("fspath")(source));
        loaded = readFile(name, reader);
    } else {
        // (seconds, value) pairs, read as the CSV rows they stand for, by the same reader.
        name = QStringLiteral("the list of changes");
        QByteArray rows;
        for (const py::handle pair : py::iter(source)) {
            // Each pair becomes a CSV row, with the time given by float's repr and the value as
            // decimal text, so (0, 0xffffff) becomes "0.0,16777215".
            const py::tuple row = py::tuple(py::reinterpret_borrow<py::object>(pair));
            if (row.size() != 2 || !py::isinstance<py::int_>(row[1]))
                raise(ErrorKind::UsageError,
                      QStringLiteral("play takes a file or a list of (seconds, value) pairs, such "
                                     "as [(0, 0xffffff), (0.5, 0xfffffe)]"));
            rows += qstring(py::repr(py::float_(row[0]))).toUtf8() + ',' +
                    qstring(row[1]).toUtf8() + '\n';
        }
        // When feed refuses the rows, loaded stays empty and the reader's error is reported below.
        if (reader.feed(rows.constData(), rows.size()))
            loaded = reader.finish();
    }
    if (!loaded) {
        const RecordingError &error = reader.error();
        // Adds the line number as name:line when the error has one.
        const QString where =
            error.line > 0 ? QStringLiteral("%1:%2").arg(name).arg(error.line) : name;
        // Errors the reader marks onMachine are plain Error; every other reader error is a
        // UsageError.
        raise(error.onMachine ? ErrorKind::Error : ErrorKind::UsageError,
              QStringLiteral("%1: %2; nothing was played").arg(where, error.message));
    }
    // Shared with the Qt thread, which plays it.
    auto recording = std::make_shared<Recording>(std::move(*loaded));
    // Refused when none of the recording's lines is among the chosen ones.
    if ((recording->lines & lines) == 0)
        raise(ErrorKind::UsageError,
              QStringLiteral("%1 drives lines %2, none of those lines names; nothing was played")
                  .arg(name, lineList(recording->lines)));
    if (recording->changes.size() == 0)
        raise(ErrorKind::UsageError,
              QStringLiteral("%1 never sets a line: nothing to play").arg(name));
    if (loop && recording->lengthNs == 0)
        raise(ErrorKind::UsageError,
              QStringLiteral("%1 lasts no time at all: loop would repeat it without end in one "
                             "moment; nothing was played")
                  .arg(name));
    // The recording's length scaled by the speed, as Player computes it; the limits below are
    // checked against this value.
    const int64_t lasts = Player::scaledNs(recording->lengthNs, speed);
    const QString atSpeed =
        speed != 1.0 ? QStringLiteral(" at speed %1").arg(speedText) : QString();
    if (lasts > Player::kLongestWaitNs)
        raise(ErrorKind::UsageError,
              QStringLiteral("%1 ends %2 after its start, which%3 is longer than play waits (100 "
                             "years); nothing was played")
                  .arg(name, secondsText(recording->lengthNs), atSpeed));
    if (loop && lasts < Player::kShortestLoopNs)
        raise(ErrorKind::UsageError,
              QStringLiteral("%1 lasts %2%3: a loop round shorter than 1 ms would change the "
                             "levels faster than play keeps time; play it slower or repeat its "
                             "changes in the file; nothing was played")
                  .arg(name, secondsText(lasts), atSpeed));
    // The slot is checked only after every argument and recording check has passed.
    const uint32_t index = uint32_t(card - 1);
    if (!QSimAttached(index))
        raise(ErrorKind::NoCard,
              QStringLiteral("card %1 is not plugged in on the bench %2 (karvex bench plug %1); "
                             "nothing was played")
                  .arg(card)
                  .arg(benchName()));

    // The player lives and dies in the Qt thread; this thread waits for its end with Ctrl+C
    // heard.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::unique_ptr<Player> player;
        QString startError;
    };
    // Held by shared_ptr because the Qt-thread lambdas and the end callback use it as well as this
    // thread.
    auto shared = std::make_shared<Shared>();
    {
        const py::gil_scoped_release released;
        // On the Qt thread it makes the player with an end callback that sets done under the mutex
        // and wakes this thread; a failed start drops the player, sets done and leaves the reason
        // in startError.
        inQtThread([shared, recording, index, lines, speed, loop] {
            shared->player =
                std::make_unique<Player>(index, *recording, lines, speed, loop, [shared] {
                    {
                        const std::lock_guard lock(shared->mutex);
                        shared->done = true;
                    }
                    shared->ended.notify_all();
                });
            if (!shared->player->start(shared->startError)) {
                shared->player.reset();
                const std::lock_guard lock(shared->mutex);
                shared->done = true;
            }
        });
    }
    // A failed start is raised as a plain Error.
    if (!shared->startError.isEmpty())
        raise(ErrorKind::Error, QStringLiteral("%1; nothing was played").arg(shared->startError));
    PlayResult result;
    // Stops the player on the Qt thread, copies its counts, timing, lateness and end state and the
    // outside levels into result, writes the failure text for a pulled card or a player failure,
    // and destroys the player there.
    const auto finish = [&] {
        const py::gil_scoped_release released;
        inQtThread([&result, shared, index, loop] {
            Player &player = *shared->player;
            player.stop();
            result.changes = player.applied();
            result.seconds = double(player.elapsedNs()) / 1e9;
            // When looping, rounds is player.round() + 1.
            result.rounds = loop ? player.round() + 1 : 1;
            result.lateMaxMs = player.lateness().maxMs();
            result.lateP99Ms = player.lateness().percentileMs(0.99);
            result.finished = player.done();
            result.outside = QSimInputLevels(index) & kAllLines;
            result.pulled = player.pulled();
            // The pulled time is cut to whole milliseconds: 1234567890 ns becomes 1234000000 ns,
            // shown as "1.234 s".
            if (player.pulled())
                result.text = QStringLiteral("card %1 was pulled %2 into the play: %3 reached it, "
                                             "the rest were not played")
                                  .arg(index + 1)
                                  .arg(secondsText(player.pulledAtNs() / 1000000 * 1000000))
                                  .arg(counted(player.applied()))
                                  .toStdString();
            else if (!player.failure().isEmpty())
                result.text = QStringLiteral("%1: the rest of the changes were not played")
                                  .arg(player.failure())
                                  .toStdString();
            else
                result.text.clear();
            shared->player.reset();
        });
    };
    // Waits in kSignalSliceMs slices with the GIL released and runs signal handlers between
    // slices; an exception from a handler, such as KeyboardInterrupt, stops the player through
    // finish and is thrown on.
    try {
        for (;;) {
            {
                const py::gil_scoped_release released;
                std::unique_lock lock(shared->mutex);
                if (shared->ended.wait_for(lock, std::chrono::milliseconds(kSignalSliceMs),
                                           [&] { return shared->done; }))
                    break;
            }
            checkSignals();
        }
    } catch (...) {
        // Ctrl+C leaves the levels as they are at that moment.
        finish();
        throw;
    }
    finish();
    // A pulled card raises CardPulled and a player failure raises Error; otherwise text is rebuilt
    // as the summary that __str__ returns.
    if (!result.text.empty())
        raise(result.pulled ? ErrorKind::CardPulled : ErrorKind::Error,
              QString::fromStdString(result.text));
    result.card = card;
    const QString rounds =
        loop ? QStringLiteral(" (%1 times through)").arg(result.rounds) : QString();
    // Seconds and both lateness figures are shown with three decimals.
    result.text = QStringLiteral("%1 played onto card %2 in %3 s%4; lateness: largest %5 ms, 99th "
                                 "percentile %6 ms")
                      .arg(counted(result.changes))
                      .arg(card)
                      .arg(result.seconds, 0, 'f', 3)
                      .arg(rounds)
                      .arg(result.lateMaxMs, 0, 'f', 3)
                      .arg(result.lateP99Ms, 0, 'f', 3)
                      .toStdString();
    return result;
}

} // namespace

QString takeLibraryReport()
{
    return takeReport();
}

void catchLibraryReports()
{
    // Makes keepReport the library's report handler, so that takeLibraryReport gives its latest
    // line.
    QSimSetReportHandler(keepReport);
}

void defineBench(py::module_ &m)
{
    m.def("_bench_name", [] { return std::string(QSimBenchName()); });
    m.def("_bench_path", [] { return std::string(QSimBenchPath()); });
    m.def("_bench_generation", [] { return g_benchGeneration; });
    m.def("_use_bench", &useBench, py::arg("name"));
    m.def("_bench_show", &show);
    // Plug and unplug share plug() and differ only in the state asked for.
    m.def("_bench_plug", [](const py::int_ &card) { return plug(card, true); });
    m.def("_bench_unplug", [](const py::int_ &card) { return plug(card, false); });
    m.def("_bench_inputs", &inputs, py::arg("card"), py::arg("value"),
          py::arg("lines") = py::none());
    m.def("_bench_stuck", &stuck, py::arg("card"), py::arg("lines"));
    m.def("_bench_reset", &reset, py::arg("force") = false);
    py::class_<PlayResult>(m, "PlayResult", "What a play came to, as `karvex play` prints it.")
        .def_readonly("card", &PlayResult::card)
        .def_readonly("changes", &PlayResult::changes, "The changes that reached the card.")
        .def_readonly("seconds", &PlayResult::seconds)
        .def_readonly("rounds", &PlayResult::rounds, "Times through the recording.")
        .def_readonly("late_max_ms", &PlayResult::lateMaxMs)
        .def_readonly("late_p99_ms", &PlayResult::lateP99Ms)
        .def_readonly("finished", &PlayResult::finished,
                      "Whether the recording was played to its end.")
        .def_readonly("outside", &PlayResult::outside, "The outside levels at the end.")
        .def("__str__", [](const PlayResult &r) { return r.text; })
        .def("__repr__", [](const PlayResult &r) { return "<PlayResult " + r.text + ">"; });
    // Speed defaults to 1.0, loop to false, and lines to None, which means every line.
    m.def("_bench_play", &play, py::arg("card"), py::arg("source"), py::arg("speed") = 1.0,
          py::arg("loop") = false, py::arg("lines") = py::none());
}

#else
// The vendor's library has no bench, and reports nothing of its own.

QString takeLibraryReport()
{
    // Always empty, because nothing keeps a report here.
    return {};
}

void catchLibraryReports() {}

void defineBench(py::module_ &m)
{
    // The name stays, for the package's types; nothing makes one.
    struct NoPlay
    {
    };
    // Registers only the name PlayResult, with no constructor and no fields.
    py::class_<NoPlay>(m, "PlayResult", "What a play came to: only on the simulated bench.");
}
#endif

} // namespace karvex::python
