// watch and count: the card's lines over time, on the kit's 1 ms timer.
#include "CardService.h"
#include "CardSession.h"
#include "Values.h"
#include "Verbs.h"
#include <karvex/Timer.h>

#include <QElapsedTimer>
#include <QJsonArray>

namespace {

// Divides by 1e9 and keeps six decimals, so times are shown to the microsecond: 1500000 ns gives
// "0.001500".
QString seconds(qint64 nanoseconds)
{
    return QString::number(double(nanoseconds) / 1e9, 'f', 6);
}

// The numbers of the lines set in bits, lowest first.
QList<int> linesIn(quint32 bits)
{
    // Tests each bit below kLinesPerCard, so bits above the card's lines are ignored; 0x21 gives
    // [0, 5].
    QList<int> out;
    for (int line = 0; line < karvex::kLinesPerCard; ++line)
        if (bits & (1u << line))
            out.append(line);
    return out;
}

// Comma-separated with no spaces, as in "0,5"; an empty list gives an empty string.
QString joined(const QList<int> &lines)
{
    QStringList words;
    for (const int line : lines)
        words.append(QString::number(line));
    return words.join(QLatin1Char(','));
}

// The same list for the JSON record; no lines gives an empty array rather than a missing field.
QJsonArray jsonList(const QList<int> &lines)
{
    QJsonArray out;
    for (const int line : lines)
        out.append(line);
    return out;
}

// The changes a watch reports: on the lines chosen, the edges chosen.
struct EdgeFilter
{
    // With neither --lines nor --edges given, every line and both edges are reported.
    quint32 lines = karvex::kAllLines;
    bool rising = true;
    bool falling = true;
};

// Every --lines value goes to parseLineList together, so repeated --lines add up. --edges falls
// back to its option default "both" when not given; any other word throws UsageError.
EdgeFilter parseFilter(const Invocation &inv)
{
    EdgeFilter filter;
    if (inv.options.isSet(QStringLiteral("lines")))
        filter.lines =
            parseLineList(inv.options.values(QStringLiteral("lines")), QStringLiteral("--lines"));
    const QString edges = inv.options.value(QStringLiteral("edges"));
    if (edges != u"both" && edges != u"rising" && edges != u"falling")
        throw UsageError{
            QStringLiteral("--edges '%1' is not an edge: give rising, falling or both").arg(edges)};
    // "both" leaves both flags true, "rising" clears falling, and "falling" clears rising.
    filter.rising = edges != u"falling";
    filter.falling = edges != u"rising";
    return filter;
}

// Prints the lines with the edges that passed the filter; false when none did.
bool printLines(Output &out, qint64 nanoseconds, quint32 lines, quint32 before,
                const EdgeFilter &filter)
{
    const QList<int> rising = linesIn(filter.rising ? lines & ~before & filter.lines : 0);
    const QList<int> falling = linesIn(filter.falling ? before & ~lines & filter.lines : 0);
    if (lines != before && rising.isEmpty() && falling.isEmpty())
        return false;
    QString text = seconds(nanoseconds) + QLatin1Char(' ') + hexLines(lines);
    if (!rising.isEmpty())
        text += QStringLiteral(" rising ") + joined(rising);
    if (!falling.isEmpty())
        text += QStringLiteral(" falling ") + joined(falling);
    // The JSON record carries the word both as a number and as hex text, plus both edge lists.
    out.print(text, {{QStringLiteral("time"), double(nanoseconds) / 1e9},
                     {QStringLiteral("value"), qint64(lines)},
                     {QStringLiteral("hex"), hexLines(lines)},
                     {QStringLiteral("rising"), jsonList(rising)},
                     {QStringLiteral("falling"), jsonList(falling)}});
    // Only a true return counts toward --count in the caller.
    return true;
}

int runWatch(Invocation &inv)
{
    // The verb table fixes exactly one positional argument, so at(0) always exists here.
    const int card = parseCard(inv.arguments.at(0));
    // parseWhole bounds the interval to 1..60000 ms; the option has a default, so a value is
    // always present.
    const uint interval = uint(parseWhole(inv.options.value(QStringLiteral("interval")),
                                          QStringLiteral("interval"), 1, 60000));
    // 0 stands for no limit. A given --count must be at least 1, so 0 never comes from the command
    // line.
    const quint64 count = inv.options.isSet(QStringLiteral("count"))
                              ? parseWhole(inv.options.value(QStringLiteral("count")),
                                           QStringLiteral("count"), 1, quint64(1) << 62)
                              : 0;
    const EdgeFilter filter = parseFilter(inv);

    // false is the byDefault of a verb that only reads: no opening check unless --check.
    karvex::CardService service(openingFor(inv, false), inv.language);
    // Labels the component's messages during opening with the card, as in "karvex watch: card 1:
    // ".
    service.beforeOpening = [&inv](int number) {
        inv.services.setPrefix(inv.prefix() + QStringLiteral("card %1: ").arg(number));
    };
    // open returns the refusal when the card cannot be opened; its second member gives the reason
    // line. The verb then ends with status 1.
    if (const auto refused = service.open({card})) {
        stderrLine(inv.prefix() + QStringLiteral("card %1 could not be opened: %2")
                                      .arg(card)
                                      .arg(refused->second.text()));
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    // last is the baseline every later read is compared with. Passing it as both now and before
    // prints the starting lines at time 0.
    quint32 last = service.state(card).lines;
    printLines(inv.out, 0, last, last, filter);
    // Counts printed changes only; filtered-out changes do not bring --count nearer.
    quint64 changes = 0;

    // A pull is an event of its own, never every line falling; the watch goes on once the card is
    // back, from the lines it has then.
    QObject::connect(&service, &karvex::CardService::pulled, [&] {
        // Only reports the pull. last is left as it was until the card is back.
        const qint64 now = clock.nsecsElapsed();
        inv.out.print(seconds(now) + QStringLiteral(" pulled"),
                      {{QStringLiteral("time"), double(now) / 1e9},
                       {QStringLiteral("event"), QStringLiteral("pulled")}});
    });
    QObject::connect(&service, &karvex::CardService::back, [&] {
        const qint64 now = clock.nsecsElapsed();
        // last is reset to the lines on return. A difference from the lines before the pull is
        // therefore never reported as edges.
        last = service.state(card).lines;
        inv.out.print(seconds(now) + QStringLiteral(" back ") + hexLines(last),
                      {{QStringLiteral("time"), double(now) / 1e9},
                       {QStringLiteral("event"), QStringLiteral("back")},
                       {QStringLiteral("value"), qint64(last)},
                       {QStringLiteral("hex"), hexLines(last)}});
    });
    // The card number in the signal is ignored: only the one card is open.
    QObject::connect(
        &service, &karvex::CardService::reopenFailed, [&](int, const karvex::OpenRefusal &why) {
            stderrLine(inv.prefix() + QStringLiteral("card %1 is back but could not be opened: %2; "
                                                     "waiting for it to be plugged in again")
                                          .arg(card)
                                          .arg(why.text()));
        });

    TTimer timer;
    // Milliseconds between ticks of the kit's timer, from --interval.
    timer.setInterval(interval);
    timer.setOnTimer([&](QObject *) {
        const std::optional<quint32> now = service.readLines(card);
        // No reading, or the same lines as before, prints nothing and counts nothing.
        if (!now || *now == last)
            return;
        const bool printed = printLines(inv.out, clock.nsecsElapsed(), *now, last, filter);
        // Updated even when the filter printed nothing. The next edge is then measured from the
        // lines now, not from the last printed ones.
        last = *now;
        // count 0 short-circuits before ++changes, so with no limit nothing is counted. Reaching
        // the limit asks the loop below to end.
        if (printed && count != 0 && ++changes >= count)
            inv.stopper.request();
    });
    // Runs the event loop, and with it the timer and the signal handlers, until Ctrl+C, SIGTERM or
    // the request above.
    inv.stopper.runUntilStopped();
    // Stops the ticks before the lambdas' captured locals go out of scope.
    timer.setEnabled(false);
    return 0;
}

int runCount(Invocation &inv)
{
    const int card = parseCard(inv.arguments.at(0));
    // -1 when --seconds is absent; it is passed on to runUntilStopped as the run's limit.
    const qint64 duration = inv.durationMs(-1);

    // true is the byDefault of a verb that drives lines: the card is checked unless --no-check.
    CardSession session(inv, card, openingFor(inv, true));
    if (!session.open())
        return 1;
    TKarvex &karvex = *session.karvex();
    // Every port is made an output before the first write.
    karvex.setUSBPortAllCMD(TKarvex::qoutput);
    // A pull ends the run; the status below then depends on session.pulled().
    session.stopOnPull();

    // Each tick writes counter masked with kAllLines, then adds one. counter is therefore the
    // number of writes made, while the value on the lines wraps at the mask.
    quint32 counter = 0;
    QElapsedTimer clock;
    TTimer timer;
    timer.setInterval(1);
    timer.setOnTimer([&](QObject *) {
        karvex.WritePorts(counter & karvex::kAllLines);
        ++counter;
    });
    // Started just before the loop, so parsing and opening do not count toward the rate.
    clock.start();
    inv.stopper.runUntilStopped(duration);
    timer.setEnabled(false);
    // Read after the timer is disabled, so no write falls outside the measured time.
    const qint64 elapsed = clock.nsecsElapsed();
    // A pulled card ends with status 1, without closing the session or printing the rate.
    if (session.pulled())
        return 1;
    session.close();

    // Guards against zero elapsed time. For example, 1990 writes in 2.0e9 ns gives 995.0 writes/s.
    const double rate = elapsed > 0 ? double(counter) * 1e9 / double(elapsed) : 0.0;
    inv.out.print(QStringLiteral("%1 writes in %2 s: %3 writes/s")
                      .arg(counter)
                      .arg(double(elapsed) / 1e9, 0, 'f', 3)
                      .arg(rate, 0, 'f', 1),
                  {{QStringLiteral("card"), card},
                   {QStringLiteral("writes"), qint64(counter)},
                   {QStringLiteral("seconds"), double(elapsed) / 1e9},
                   {QStringLiteral("writes_per_second"), rate}});
    return 0;
}

} // namespace

// The row for watch: one card argument; --interval defaults to 10 ms and --edges to both.
Verb watchVerb()
{
    return {
        .name = "watch",
        .arguments = "CARD",
        .minArguments = 1,
        .maxArguments = 1,
        .summary = "Reads a card's lines at an interval and prints every change.",
        .description =
            "Prints the lines when it starts and then at every change: seconds since the start, "
            "the 24 lines as 0x and six hex digits, and the lines that rose and fell. --lines and "
            "--edges keep to the changes of the lines named, rising or falling: a change of other "
            "lines alone, or of the other edge, prints nothing. Runs until Ctrl+C or SIGTERM, or "
            "until --count changes were printed. A card pulled from its socket is its own event "
            "(T pulled; with --json {\"event\": \"pulled\"}), never lines falling, and so is its "
            "return (T back and the lines); the watch goes on once it is back. It drives nothing: "
            "the card is opened without the opening check and the directions stay as they are.",
        .example = "karvex watch 1 --lines 4 --edges falling",
        .options =
            {QCommandLineOption(QStringLiteral("interval"),
                                QStringLiteral("Milliseconds between reads, 1 to 60000."),
                                QStringLiteral("MS"), QStringLiteral("10")),
             QCommandLineOption(QStringLiteral("count"),
                                QStringLiteral("Stop after this many changes. Default: no limit."),
                                QStringLiteral("N")),
             QCommandLineOption(
                 QStringLiteral("lines"),
                 QStringLiteral("Only these lines, such as 0,5 or 8-15; may be given several "
                                "times. Default: all 24."),
                 QStringLiteral("LIST")),
             QCommandLineOption(QStringLiteral("edges"),
                                QStringLiteral("Which changes of a line: rising, falling or both."),
                                QStringLiteral("rising|falling|both"), QStringLiteral("both")),
             checkOption()},
        .run = runWatch};
}

// The row for count: one card argument, plus --seconds and --no-check.
Verb countVerb()
{
    return {
        .name = "count",
        .arguments = "CARD",
        .minArguments = 1,
        .maxArguments = 1,
        .summary = "Writes a running counter to a card's outputs every millisecond.",
        .description =
            "Makes all ports outputs and writes 0, 1, 2, ... on the kit's 1 ms timer until "
            "Ctrl+C or SIGTERM, or for --seconds; then closes the card and prints how many writes "
            "it made and how many per second it achieved. Opening checks the card unless "
            "--no-check.",
        .example = "karvex count 1 --seconds 2",
        .options = {secondsOption(QStringLiteral("How long to count. Default: until Ctrl+C.")),
                    noCheckOption()},
        .run = runCount};
}
