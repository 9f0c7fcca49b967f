// get, set and dir: one look at the lines, or driving them for as long as the card is held.
#include "CardSession.h"
#include "Values.h"
#include "Verbs.h"

#include <QJsonArray>

#include <algorithm>

namespace {

// The first argument is always the card number, parsed by parseCard.
int cardArgument(const Invocation &inv)
{
    return parseCard(inv.arguments.at(0));
}

// -1 stands for "no --port", and callers test port >= 0.
int portArgument(const Invocation &inv)
{
    return inv.options.isSet(QStringLiteral("port"))
               ? parsePort(inv.options.value(QStringLiteral("port")))
               : -1;
}

// Gives one direction word per port from the session's output mask, where bit p set means port p
// is an output. For example, the mask 0b101 gives the words for output, input and output.
QJsonArray directionsOf(const CardSession &session)
{
    const quint32 outputs = session.outputPorts();
    QJsonArray out;
    for (int port = 0; port < TKarvex::PortCount; ++port)
        out.append(directionWord((outputs >> port) & 1u ? TKarvex::qoutput : TKarvex::qinput));
    return out;
}

// Holds the card as it is for hold milliseconds (-1: until stopped), or until it is pulled: then
// status 1, as nothing is driven any more.
int holdUnlessPulled(Invocation &inv, CardSession &session, qint64 hold)
{
    // A hold of 0 closes at once, and a card already pulled is not waited on. stopOnPull comes
    // before the wait, so a pull during the hold ends it; a hold of -1 waits until stopped.
    if (hold != 0 && !session.pulled()) {
        session.stopOnPull();
        inv.stopper.runUntilStopped(hold);
    }
    // The status is 1 whenever the card was pulled, whether before the hold or during it.
    return session.pulled() ? 1 : 0;
}

// Parses everything, opens the card, changes directions only if --dir asks, reads the lines once,
// closes the card, and then prints.
int runGet(Invocation &inv)
{
    const int card = cardArgument(inv);
    const int port = portArgument(inv);
    QList<int> named;
    for (const QString &word : inv.arguments.mid(1))
        named.append(parseLine(word));
    if (!named.isEmpty() && port >= 0)
        throw UsageError{QStringLiteral("give lines or --port, not both")};
    // --dir is parsed before the card is opened, so a bad direction fails without touching the
    // card.
    const DirectionRequest directions =
        DirectionRequest::parse(inv.options.values(QStringLiteral("dir")), port);

    CardSession session(inv, card, openingFor(inv, false));
    if (!session.open())
        return 1;
    TKarvex &karvex = *session.karvex();
    // Directions are taken over only when --dir gave commands. Otherwise they stay as the card was
    // found.
    if (!directions.commands.isEmpty())
        session.takeOverDirections();
    directions.apply(karvex);
    const quint32 lines = karvex.ReadPorts() & karvex::kAllLines;
    const QJsonArray dirs = directionsOf(session);
    // A card pulled during the read gives status 1, and nothing is printed.
    if (session.pulled())
        return 1;
    // The card is closed before anything is printed, once every value needed has been read.
    session.close();

    QJsonObject result{{QStringLiteral("card"), card}, {QStringLiteral("directions"), dirs}};
    QString text;
    if (!named.isEmpty()) {
        QStringList levels;
        QJsonObject byLine;
        for (const int line : std::as_const(named)) {
            const int level = int((lines >> line) & 1u);
            levels.append(QString::number(level));
            byLine.insert(QString::number(line), level);
        }
        text = levels.join(QLatin1Char(' '));
        result.insert(QStringLiteral("lines"), byLine);
        inv.out.print(text, result);
        // Named lines return here, so the "port", "value" and "hex" fields appear only in the
        // other two forms.
        return 0;
    }
    if (port >= 0) {
        // Only the eight lines of that port are printed, as two hex digits.
        const quint32 byte = karvex::portByte(lines, port);
        text = hexByte(byte);
        result.insert(QStringLiteral("port"), port);
        result.insert(QStringLiteral("value"), qint64(byte));
    } else {
        text = hexLines(lines);
        result.insert(QStringLiteral("value"), qint64(lines));
    }
    result.insert(QStringLiteral("hex"), text);
    inv.out.print(text, result);
    return 0;
}

// The ports that hold any of the lines, as a direction mask.
quint32 portsOf(quint32 lines)
{
    // Bit p is set when any of the lines lies in port p. runSet uses this to choose the ports it
    // makes outputs.
    quint32 ports = 0;
    for (int port = 0; port < TKarvex::PortCount; ++port)
        if (karvex::portByte(lines, port) != 0)
            ports |= 1u << port;
    return ports;
}

// "set 1 5": the value 5 on the 24 lines, or line 5 high, as the GPIO tools would read it? A
// bare decimal word is refused with both spellings; 0x5 and 5=1 say which.
void refuseAmbiguousValue(const QString &word)
{
    // Only a word made of digits alone is ambiguous. Words such as "0x5", "5=1" or an empty word
    // return without complaint.
    const bool decimal = !word.isEmpty() && std::all_of(word.begin(), word.end(), [](QChar c) {
        return c >= u'0' && c <= u'9';
    });
    if (!decimal)
        return;
    const quint32 value = parseValue(word, karvex::kAllLines, QStringLiteral("value"));
    // The hex spelling carries no padding: 5 becomes "0x5", and 300 becomes "0x12c".
    const QString hex = QStringLiteral("0x%1").arg(value, 0, 16);
    // Values 0 to 23 could also be line numbers, so both spellings are offered. Values of 24 and
    // up can only be values.
    if (value < quint32(karvex::kLinesPerCard))
        throw UsageError{QStringLiteral("'%1' is a line or a value: give %1=1 (or %1=0) to drive "
                                        "line %1 alone, %2 to drive the value on all 24 lines")
                             .arg(word, hex)};
    // Every decimal word ends in a throw; only non-decimal words return from this function.
    throw UsageError{QStringLiteral("value '%1' is decimal: give it as %2, as the value on all 24 "
                                    "lines is written (LINE=LEVEL drives single lines)")
                         .arg(word, hex)};
}

// Everything is parsed and refused before the card is opened. Then the card's directions are taken
// over, the value or the lines are driven, and the card is held.
int runSet(Invocation &inv)
{
    const int card = cardArgument(inv);
    const int port = portArgument(inv);
    const QStringList words = inv.arguments.mid(1);
    // More than one word, or an '=' in the only word, selects the LINE=LEVEL form. "set 1 5=1"
    // drives a line, while "set 1 0x55" drives a value.
    const bool byLine = words.size() > 1 || words.at(0).contains(QLatin1Char('='));
    if (byLine && port >= 0)
        throw UsageError{QStringLiteral("give LINE=LEVEL or --port, not both")};
    const LineLevels named = byLine ? LineLevels::parse(words) : LineLevels{};
    // With --port the value may be at most 0xFF, one port's lines; without it, all lines of the
    // card.
    const quint32 value = byLine
                              ? 0
                              : parseValue(words.at(0), port >= 0 ? 0xFFu : karvex::kAllLines,
                                           port >= 0 ? QStringLiteral("value for port %1").arg(port)
                                                     : QStringLiteral("value"));
    // The default of -1 holds the card until a stop is requested.
    const qint64 hold = inv.durationMs(-1);
    // Only a bare value without --port is checked for decimal spelling. With --port a decimal
    // value is accepted.
    if (!byLine && port < 0)
        refuseAmbiguousValue(words.at(0));

    CardSession session(inv, card, openingFor(inv, true));
    if (!session.open())
        return 1;
    TKarvex &karvex = *session.karvex();
    session.takeOverDirections();
    QJsonObject result{{QStringLiteral("card"), card}};
    if (byLine) {
        // The other lines of the ports made outputs go on at the levels they read, and the word
        // is latched before any port drives it: the named lines are the only ones that change.
        const quint32 word = (karvex.ReadPorts() & karvex::kAllLines & ~named.lines) | named.levels;
        karvex.WritePorts(word);
        // Only the ports that hold named lines become outputs. The other ports keep their
        // directions.
        const quint32 ports = portsOf(named.lines);
        for (int p = 0; p < TKarvex::PortCount; ++p)
            if (ports & (1u << p))
                setPortCommand(karvex, p, TKarvex::qoutput);
        QJsonObject levels;
        // The JSON object lists only the named lines, each with the level it was given.
        for (int line = 0; line < karvex::kLinesPerCard; ++line)
            if (named.lines & (1u << line))
                levels.insert(QString::number(line), int((named.levels >> line) & 1u));
        result.insert(QStringLiteral("lines"), levels);
    } else {
        // Only the ports written become outputs; the others stay the inputs the opening left.
        const DirectionRequest outputs{{TKarvex::qoutput}, port};
        outputs.apply(karvex);
        // With --port, the byte is shifted into that port's place; for eight lines a port, 0x55 on
        // port 2 becomes 0x550000.
        karvex.WritePorts(port >= 0 ? value << (karvex::kLinesPerPort * port) : value);
        result.insert(QStringLiteral("value"), qint64(value));
        result.insert(QStringLiteral("hex"), port >= 0 ? hexByte(value) : hexLines(value));
        if (port >= 0)
            result.insert(QStringLiteral("port"), port);
    }
    result.insert(QStringLiteral("directions"), directionsOf(session));
    // A card pulled while being set gives status 1, and nothing is printed.
    if (session.pulled())
        return 1;
    // Plain text output prints nothing. JSON prints one object once the value is driven, before
    // the hold.
    if (inv.out.json())
        inv.out.print(QString(), result);
    return holdUnlessPulled(inv, session, hold);
}

// Parses the directions, opens the card, takes over its directions and applies them, then holds
// the card like set.
int runDir(Invocation &inv)
{
    const int card = cardArgument(inv);
    // A port of -1 means the directions are not tied to a --port: one word for all ports, or one
    // for each.
    const DirectionRequest directions = DirectionRequest::parse(inv.arguments.mid(1), -1);
    const qint64 hold = inv.durationMs(-1);

    CardSession session(inv, card, openingFor(inv, true));
    if (!session.open())
        return 1;
    session.takeOverDirections();
    directions.apply(*session.karvex());
    if (session.pulled())
        return 1;
    if (inv.out.json())
        inv.out.print(QString(), {{QStringLiteral("card"), card},
                                  {QStringLiteral("directions"), directionsOf(session)}});
    return holdUnlessPulled(inv, session, hold);
}

} // namespace

// Describes the get verb: at most one argument for the card plus one for each line.
Verb getVerb()
{
    return {
        .name = "get",
        .arguments = "CARD [LINE...]",
        .minArguments = 1,
        .maxArguments = 1 + karvex::kLinesPerCard,
        .summary =
            "Opens a card, reads its 24 lines (or one port, or the lines named) and closes it.",
        .description =
            "Prints the lines as 0x and six hex digits, bit n = line n; with --port the port's "
            "eight lines as 0x and two; with line numbers (0 to 23) their levels in that order, "
            "such as 1 0 (with --json: an object by line). It drives nothing: the card is opened "
            "without the opening check and the directions stay as they are (all ports inputs) "
            "unless --dir says otherwise: once for all ports (or for the port of --port), or "
            "three times for ports 0, 1 and 2. An output reads back what it drives.",
        .example = "karvex get 1 0 4",
        .options = {portOption(),
                    QCommandLineOption(
                        QStringLiteral("dir"),
                        QStringLiteral("Direction before reading: in or out; once, or "
                                       "three times for ports 0, 1, 2. Default: the "
                                       "directions as they are."),
                        QStringLiteral("in|out")),
                    checkOption()},
        .run = runGet};
}

// Describes the set verb: a card and at least one value or LINE=LEVEL word, and at most one word
// per line.
Verb setVerb()
{
    return {
        .name = "set",
        .arguments = "CARD VALUE|LINE=LEVEL...",
        .minArguments = 2,
        .maxArguments = 1 + karvex::kLinesPerCard,
        .summary = "Drives a value, or single lines, on a card and holds the card until stopped.",
        .description =
            "With VALUE (0x and up to six hex digits, such as 0x55; or up to 0xff with --port, "
            "decimal too) it makes the ports it writes outputs (all three, or the one of --port) "
            "and writes VALUE. A bare decimal number such as 5 is refused without --port: line 5 "
            "is 5=1, the value 0x5. With LINE=LEVEL words "
            "(such as 5=0 7=1) it drives the lines named only: the ports holding them become "
            "outputs, their other lines driven at the levels they read before, and the other "
            "ports are left alone. Closing a card makes its ports inputs again, so the value is "
            "driven only while karvex holds the card: until Ctrl+C or SIGTERM, or for --seconds; "
            "--seconds 0 writes and closes at once. Opening checks the card by driving all 24 "
            "lines high for a moment, unless --no-check. Prints nothing (with --json: one object "
            "once the value is driven).",
        .example = "karvex set 1 5=0 --seconds 10",
        .options = {portOption(),
                    secondsOption(
                        QStringLiteral("How long to hold the card; 0 writes and closes at "
                                       "once. Default: until Ctrl+C.")),
                    noCheckOption()},
        .run = runSet};
}

// Describes the dir verb: a card plus one direction word, or one for each of the three ports.
Verb dirVerb()
{
    return {
        .name = "dir",
        .arguments = "CARD in|out [in|out in|out]",
        .minArguments = 2,
        .maxArguments = 4,
        .summary = "Sets the directions of a card's ports and holds the card until stopped.",
        .description =
            "One direction for all three ports, or three for ports 0, 1 and 2. Like set, it "
            "holds the card until Ctrl+C or SIGTERM, or for --seconds: closing a card makes every "
            "port an input again. An output drives what the card last latched; after the opening "
            "check that is all lines high. Opening checks the card unless --no-check.",
        .example = "karvex dir 1 out in in --seconds 5",
        .options = {secondsOption(
                        QStringLiteral("How long to hold the card; 0 sets and closes at once. "
                                       "Default: until Ctrl+C.")),
                    noCheckOption()},
        .run = runDir};
}
