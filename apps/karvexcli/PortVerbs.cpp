// get, set and dir: one look at the lines, or driving them for as long as the card is held.
#include "Arguments.h"
#include "CardSession.h"
#include "Verbs.h"

#include <QJsonArray>

namespace {

int cardArgument(const Invocation &inv)
{
    return parseCard(inv.arguments.at(0));
}

int portArgument(const Invocation &inv)
{
    return inv.options.isSet(QStringLiteral("port"))
               ? parsePort(inv.options.value(QStringLiteral("port")))
               : -1;
}

QJsonArray directionsOf(const TKarvex &karvex)
{
    QJsonArray out;
    for (int port = 0; port < TKarvex::PortCount; ++port)
        out.append(directionWord(portCommand(karvex, port)));
    return out;
}

int runGet(Invocation &inv)
{
    const int card = cardArgument(inv);
    const int port = portArgument(inv);
    const DirectionRequest directions =
        DirectionRequest::parse(inv.options.values(QStringLiteral("dir")), port);

    CardSession session(inv, card);
    if (!session.open())
        return 1;
    TKarvex &karvex = *session.karvex();
    directions.apply(karvex);
    const quint32 lines = karvex.ReadPorts() & karvex::kAllLines;
    const QJsonArray dirs = directionsOf(karvex);
    session.close();

    QJsonObject result{{QStringLiteral("card"), card}, {QStringLiteral("directions"), dirs}};
    QString text;
    if (port >= 0) {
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

int runSet(Invocation &inv)
{
    const int card = cardArgument(inv);
    const int port = portArgument(inv);
    const quint32 value = parseValue(inv.arguments.at(1), port >= 0 ? 0xFFu : karvex::kAllLines,
                                     port >= 0 ? QStringLiteral("value for port %1").arg(port)
                                               : QStringLiteral("value"));
    const qint64 hold = inv.durationMs(-1);

    CardSession session(inv, card);
    if (!session.open())
        return 1;
    TKarvex &karvex = *session.karvex();
    // Only the ports written become outputs; the others stay the inputs the opening left.
    const DirectionRequest outputs{{TKarvex::qoutput}, port};
    outputs.apply(karvex);
    karvex.WritePorts(port >= 0 ? value << (karvex::kLinesPerPort * port) : value);

    QJsonObject result{{QStringLiteral("card"), card},
                       {QStringLiteral("value"), qint64(value)},
                       {QStringLiteral("hex"), port >= 0 ? hexByte(value) : hexLines(value)},
                       {QStringLiteral("directions"), directionsOf(karvex)}};
    if (port >= 0)
        result.insert(QStringLiteral("port"), port);
    if (inv.out.json())
        inv.out.print(QString(), result);
    if (hold != 0)
        inv.stopper.runUntilStopped(hold);
    return 0;
}

int runDir(Invocation &inv)
{
    const int card = cardArgument(inv);
    const DirectionRequest directions = DirectionRequest::parse(inv.arguments.mid(1), -1);
    const qint64 hold = inv.durationMs(-1);

    CardSession session(inv, card);
    if (!session.open())
        return 1;
    TKarvex &karvex = *session.karvex();
    directions.apply(karvex);
    if (inv.out.json())
        inv.out.print(QString(), {{QStringLiteral("card"), card},
                                  {QStringLiteral("directions"), directionsOf(karvex)}});
    if (hold != 0)
        inv.stopper.runUntilStopped(hold);
    return 0;
}

} // namespace

Verb getVerb()
{
    return {"get",
            "CARD",
            1,
            1,
            "Opens a card, reads its 24 lines (or one port) and closes it.",
            "Prints the lines as 0x and six hex digits, bit n = line n, or with --port the "
            "port's eight lines as 0x and two. The directions stay as opening the card leaves "
            "them (all ports inputs) unless --dir says otherwise: once for all ports (or for the "
            "port of --port), or three times for ports 0, 1 and 2. An output reads back what it "
            "drives.",
            "karvex get 1 --port 2",
            {portOption(),
             QCommandLineOption(QStringLiteral("dir"),
                                QStringLiteral("Direction before reading: in or out; once, or "
                                               "three times for ports 0, 1, 2."),
                                QStringLiteral("in|out"))},
            runGet};
}

Verb setVerb()
{
    return {"set",
            "CARD VALUE",
            2,
            2,
            "Drives a value on a card's lines and holds the card until stopped.",
            "Makes the ports it writes outputs (all three, or the one of --port) and writes "
            "VALUE (up to 0xffffff, or 0xff with --port). Closing a card makes its ports inputs "
            "again, so the value is driven only while karvex holds the card: until Ctrl+C or "
            "SIGTERM, or for --seconds; --seconds 0 writes and closes at once. Prints nothing "
            "(with --json: one object once the value is driven).",
            "karvex set 1 0x55 --port 0 --seconds 10",
            {portOption(), secondsOption(QStringLiteral("How long to hold the card; 0 writes and "
                                                        "closes at once. Default: until Ctrl+C."))},
            runSet};
}

Verb dirVerb()
{
    return {"dir",
            "CARD in|out [in|out in|out]",
            2,
            4,
            "Sets the directions of a card's ports and holds the card until stopped.",
            "One direction for all three ports, or three for ports 0, 1 and 2. Like set, it "
            "holds the card until Ctrl+C or SIGTERM, or for --seconds: closing a card makes every "
            "port an input again. An output drives what the card last latched; after opening "
            "that is all lines high.",
            "karvex dir 1 out in in --seconds 5",
            {secondsOption(QStringLiteral("How long to hold the card; 0 sets and closes at once. "
                                          "Default: until Ctrl+C."))},
            runDir};
}
