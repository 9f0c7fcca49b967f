// probe: what every program does to a card of the simulated bench, read from the bench's event
// ring without opening the card.
#include "Values.h"
#include "Verbs.h"

#include "BenchFollower.h"
#include "VcdWriter.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <limits>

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

QString eventName(uint32_t kind)
{
    switch (kind) {
    case QSIM_EV_WRITE:
        return QStringLiteral("write");
    case QSIM_EV_DIRECTION:
        return QStringLiteral("direction");
    case QSIM_EV_OPEN:
        return QStringLiteral("open");
    case QSIM_EV_CLOSE:
        return QStringLiteral("close");
    case QSIM_EV_ATTACH:
        return QStringLiteral("attach");
    case QSIM_EV_DETACH:
        return QStringLiteral("detach");
    case QSIM_EV_INPUTS:
        return QStringLiteral("inputs");
    case QSIM_EV_STUCK:
        return QStringLiteral("stuck");
    case QSIM_EV_RESET:
        return QStringLiteral("reset");
    default:
        return QStringLiteral("event %1").arg(kind);
    }
}

// "in" or "out" for ports 0, 1 and 2 of a direction mask.
QStringList directionWords(uint32_t mask)
{
    QStringList words;
    for (int port = 0; port < TKarvex::PortCount; ++port)
        words.append(mask & (1u << port) ? QStringLiteral("out") : QStringLiteral("in"));
    return words;
}

QString directionsText(uint32_t mask)
{
    return directionWords(mask).join(QLatin1Char(','));
}

QJsonArray directionsJson(uint32_t mask)
{
    return QJsonArray::fromStringList(directionWords(mask));
}

// What the event itself carried, for the printed line.
QString detailOf(const QSimEvent &event)
{
    switch (event.kind) {
    case QSIM_EV_WRITE:
    case QSIM_EV_INPUTS:
    case QSIM_EV_STUCK:
        return QLatin1Char(' ') + hexLines(event.value);
    case QSIM_EV_DIRECTION:
        return QLatin1Char(' ') + directionsText(event.value);
    default:
        return QString();
    }
}

int runProbe(Invocation &inv)
{
    const int card = parseCard(inv.arguments.at(0));
    const qint64 duration = inv.durationMs(-1);
    const QString vcdPath = inv.options.value(QStringLiteral("vcd"));
    if (inv.options.isSet(QStringLiteral("vcd")) && vcdPath.isEmpty())
        throw UsageError{QStringLiteral("--vcd needs the name of the file to write")};
    const bool bus = inv.options.isSet(QStringLiteral("bus"));
    if (bus && vcdPath.isEmpty())
        throw UsageError{QStringLiteral("--bus shapes the VCD file: give --vcd FILE with it")};
    const QString savePath = inv.options.value(QStringLiteral("gtkw"));
    if (inv.options.isSet(QStringLiteral("gtkw")) && savePath.isEmpty())
        throw UsageError{QStringLiteral("--gtkw needs the name of the file to write")};
    if (!savePath.isEmpty() && vcdPath.isEmpty())
        throw UsageError{QStringLiteral("--gtkw opens a VCD file: give --vcd FILE with it")};
    if (!savePath.isEmpty() &&
        QFileInfo(savePath).absoluteFilePath() == QFileInfo(vcdPath).absoluteFilePath())
        throw UsageError{QStringLiteral("--gtkw and --vcd name the same file")};
    const QString bench = sharedBenchName();

    VcdWriter vcd;
    if (!vcdPath.isEmpty()) {
        QString why;
        if (!vcd.create(vcdPath, why)) {
            stderrLine(inv.prefix() + QStringLiteral("cannot write %1: %2").arg(vcdPath, why));
            return 1;
        }
    }
    int saveFd = -1;
    if (!savePath.isEmpty()) {
        QString why;
        saveFd = VcdWriter::openSaveFile(savePath, why);
        if (saveFd < 0) {
            stderrLine(inv.prefix() + QStringLiteral("cannot write %1: %2").arg(savePath, why));
            return 1;
        }
    }

    const uint32_t index = uint32_t(card - 1);
    BenchFollower follower(index);
    follower.start();
    const uint64_t startNs = monotonicNs();
    uint32_t shownLines = follower.card().levels();
    uint32_t shownMask = follower.card().mask;
    if (vcdPath.isEmpty())
        inv.out.print(QStringLiteral("0.000000 start lines %1 directions %2")
                          .arg(hexLines(shownLines), directionsText(shownMask)),
                      {{QStringLiteral("time"), 0.0},
                       {QStringLiteral("event"), QStringLiteral("start")},
                       {QStringLiteral("card"), card},
                       {QStringLiteral("bench"), bench},
                       {QStringLiteral("lines"), hexLines(shownLines)},
                       {QStringLiteral("directions"), directionsJson(shownMask)}});
    else
        vcd.begin(card, bench, shownLines, shownMask, bus);

    quint64 events = 0;
    quint64 changes = 0;
    quint64 lost = 0;
    const auto onEvent = [&](const QSimEvent &event, const karvex::CardState &after) {
        ++events;
        const uint32_t lines = after.levels();
        if (lines != shownLines || after.mask != shownMask)
            ++changes;
        const int64_t ns = nsSince(startNs, event.timeNs);
        if (vcdPath.isEmpty()) {
            const QString time = QString::number(double(ns) / 1e9, 'f', 6);
            inv.out.print(QStringLiteral("%1 pid %2 %3%4 lines %5")
                              .arg(time)
                              .arg(event.pid)
                              .arg(eventName(event.kind), detailOf(event), hexLines(lines)),
                          {{QStringLiteral("time"), double(ns) / 1e9},
                           {QStringLiteral("seq"), qint64(event.seq)},
                           {QStringLiteral("pid"), qint64(event.pid)},
                           {QStringLiteral("event"), eventName(event.kind)},
                           {QStringLiteral("value"), qint64(event.value)},
                           {QStringLiteral("lines"), hexLines(lines)},
                           {QStringLiteral("directions"), directionsJson(after.mask)}});
        } else {
            vcd.change(ns / 1000, lines, after.mask);
        }
        shownLines = lines;
        shownMask = after.mask;
    };
    const auto onGap = [&](uint64_t first, uint64_t count) {
        lost += count;
        stderrLine(inv.prefix() +
                   QStringLiteral("%1 events lost (numbers %2 to %3): the bench's ring moved on "
                                  "before they were read")
                       .arg(count)
                       .arg(first)
                       .arg(first + count - 1));
        if (inv.out.json() && vcdPath.isEmpty())
            inv.out.print(QString(), {{QStringLiteral("event"), QStringLiteral("gap")},
                                      {QStringLiteral("first"), qint64(first)},
                                      {QStringLiteral("lost"), qint64(count)}});
    };
    // The library has said in a line of its own that the bench went from under us: nothing more
    // can be seen. Damage to a bench that is still there is said once, and recording goes on.
    bool benchLost = false;
    bool damaged = false;
    const auto onDamage = [&](const QString &what) {
        if (QSimBenchLost() || damaged)
            return;
        damaged = true;
        stderrLine(inv.prefix() + QStringLiteral("the bench %1 is damaged: %2; what cannot be "
                                                 "right is left out of the recording")
                                      .arg(bench, what));
    };
    QString writeError;
    const auto drain = [&] {
        if (benchLost)
            return;
        follower.poll(onEvent, onGap, onDamage);
        if (QSimBenchLost()) {
            benchLost = true;
            inv.stopper.request();
        }
        if (!vcdPath.isEmpty() && !vcd.flush(writeError))
            inv.stopper.request();
    };

    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, drain);
    poll.start(kPollMs);
    inv.stopper.runUntilStopped(duration);
    poll.stop();
    drain();
    const int64_t endNs = nsSince(startNs, monotonicNs());

    if (!vcdPath.isEmpty()) {
        vcd.writeEndTime(endNs / 1000);
        const bool written = vcd.flush(writeError);
        // What the capture holds stays readable when writing it failed: it gets its view too.
        QString saveError;
        const bool saved = saveFd < 0 || VcdWriter::writeSaveFile(saveFd, savePath, vcdPath, card,
                                                                  bus, endNs / 1000, saveError);
        if (!written)
            stderrLine(inv.prefix() + writeError);
        if (!saved)
            stderrLine(inv.prefix() +
                       QStringLiteral("writing %1 failed: %2").arg(savePath, saveError));
        if (!written || !saved)
            return 1;
        QJsonObject fields{{QStringLiteral("card"), card},
                           {QStringLiteral("events"), qint64(events)},
                           {QStringLiteral("changes"), qint64(changes)},
                           {QStringLiteral("lost"), qint64(lost)},
                           {QStringLiteral("seconds"), double(endNs) / 1e9},
                           {QStringLiteral("vcd"), vcdPath}};
        if (!savePath.isEmpty())
            fields.insert(QStringLiteral("gtkw"), savePath);
        inv.out.print(
            QStringLiteral("%1 events, %2 changes in %3 s written to %4%5")
                .arg(events)
                .arg(changes)
                .arg(double(endNs) / 1e9, 0, 'f', 3)
                .arg(vcdPath, savePath.isEmpty()
                                  ? QString()
                                  : QStringLiteral(" (to view: gtkwave %1)").arg(savePath)),
            fields);
    }
    // A recording with a hole in it is no faithful record: say so in the status too.
    return lost == 0 && !damaged && !benchLost ? 0 : 1;
}

} // namespace

Verb probeVerb()
{
    return {
        .name = "probe",
        .arguments = "CARD",
        .minArguments = 1,
        .maxArguments = 1,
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
            "Only on the simulated bench.",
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
