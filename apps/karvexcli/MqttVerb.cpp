// mqtt: the cards on an MQTT broker until stopped, through the card service.
#include "CardSession.h"
#include "MqttBridge.h"
#include "MqttClient.h"
#include "ServedCards.h"
#include "Values.h"
#include "Verbs.h"

#include <QFile>
#include <QSysInfo>

namespace {

// The usual MQTT port, used when --broker is not given or has no port.
constexpr quint16 kDefaultBrokerPort = 1883;
// A password file longer than this is refused, so a wrong file is never read whole.
constexpr qint64 kPasswordFileMax = 4096;

struct BrokerAddress
{
    QString host;
    quint16 port;
};

// HOST, HOST:PORT or [IPv6]:PORT.
BrokerAddress parseBroker(const QString &text)
{
    QString host = text;
    quint16 port = kDefaultBrokerPort;
    // A port is split off at the last colon only for [IPv6]:PORT, where a ']' comes just before
    // that colon, or when the text has exactly one colon. A bare IPv6 address such as fe80::1 has
    // several colons, so all of it is the host, on port 1883.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    const bool bracketed = text.startsWith(QLatin1Char('['));
    if (colon > 0 && (bracketed ? text.mid(colon - 1, 1) == u"]" : text.count(u':') == 1)) {
        host = text.left(colon);
        // localhost:1883 gives host localhost; [::1]:8883 gives [::1], which is unbracketed below
        // to ::1.
        port = quint16(parseWhole(text.mid(colon + 1), QStringLiteral("--broker port"), 1, 65535));
    }
    // [::1] on its own has no ']' before its last colon, so it is not split and arrives here
    // whole, becoming ::1 on port 1883.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // An empty host, as from []:1883, or a host with a slash or a space is refused.
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.contains(QLatin1Char(' ')))
        throw UsageError{QStringLiteral("--broker '%1' is no broker: give HOST or HOST:PORT, such "
                                        "as localhost:1883")
                             .arg(text)};
    return {host, port};
}

// The first line of the file; the file is named in errors, its content never.
QByteArray readPassword(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError{
            QStringLiteral("cannot read the password file '%1': %2").arg(path, file.errorString())};
    // One byte past the cap is asked for, so a file of exactly 4096 bytes passes and one of 4097
    // is caught.
    const QByteArray content = file.read(kPasswordFileMax + 1);
    if (content.size() > kPasswordFileMax)
        throw UsageError{
            QStringLiteral("the password file '%1' is longer than a password").arg(path)};
    // The password runs up to the first newline; a file without one is the password whole, and an
    // empty file gives an empty password.
    QByteArray password =
        content.left(content.indexOf('\n') < 0 ? content.size() : content.indexOf('\n'));
    // Handles files with CRLF line ends.
    if (password.endsWith('\r'))
        password.chop(1);
    return password;
}

// A file option given with an empty value is an error, so an empty return means only that the
// option was not given, which is how the callers read it.
QString fileOption(const Invocation &inv, const char *name)
{
    const QString value = inv.options.value(QLatin1String(name));
    if (inv.options.isSet(QLatin1String(name)) && value.isEmpty())
        throw UsageError{QStringLiteral("--%1 names no file").arg(QLatin1String(name))};
    return value;
}

int runMqtt(Invocation &inv)
{
    const QCommandLineParser &options = inv.options;
    // Without --broker, localhost on port 1883.
    const BrokerAddress broker =
        options.isSet(QStringLiteral("broker"))
            ? parseBroker(options.value(QStringLiteral("broker")))
            : BrokerAddress{QStringLiteral("localhost"), kDefaultBrokerPort};

    MqttBridge::Settings bridge;
    bridge.readOnly = options.isSet(QStringLiteral("read-only"));
    if (options.isSet(QStringLiteral("prefix")))
        bridge.prefix = options.value(QStringLiteral("prefix"));
    // Checked whether or not --prefix was given, so the default is checked too.
    if (!MqttBridge::validPrefix(bridge.prefix))
        throw UsageError{QStringLiteral("--prefix '%1' cannot start a topic: give words parted by "
                                        "/, without + or #, such as karvex or plant/karvex")
                             .arg(bridge.prefix)};
    // Without --node, nodeFromHostName derives the node from the host name; either way it must
    // pass validNode.
    bridge.node = options.isSet(QStringLiteral("node"))
                      ? options.value(QStringLiteral("node"))
                      : MqttBridge::nodeFromHostName(QSysInfo::machineHostName());
    if (!MqttBridge::validNode(bridge.node))
        throw UsageError{QStringLiteral("--node '%1' is not a node name: give lower-case letters, "
                                        "digits, - and _, such as bench-2")
                             .arg(bridge.node)};
    // parseWhole bounds --qos to 0 or 1; the QoS is 1 when the option is not given.
    bridge.qos =
        options.isSet(QStringLiteral("qos"))
            ? int(parseWhole(options.value(QStringLiteral("qos")), QStringLiteral("--qos"), 0, 1))
            : 1;
    const QString discovery = options.value(QStringLiteral("discovery"));
    // homeassistant is the only kind accepted; bridge.discovery records only whether the option
    // was given.
    if (options.isSet(QStringLiteral("discovery")) && discovery != u"homeassistant")
        throw UsageError{
            QStringLiteral("--discovery '%1' is not known: give homeassistant").arg(discovery)};
    bridge.discovery = options.isSet(QStringLiteral("discovery"));
    // 1 ms unless --interval is given, matching the 0.001 s default in the help.
    int intervalMs = 1;
    if (options.isSet(QStringLiteral("interval"))) {
        intervalMs = int(parseDurationMs(options.value(QStringLiteral("interval")),
                                         QStringLiteral("--interval")));
        // A parsed duration outside 1 to 60000 ms is refused: 61 gives 61000 ms and is refused.
        if (intervalMs <= 0 || intervalMs > 60000)
            throw UsageError{QStringLiteral("--interval must be from 0.001 to 60 seconds")};
    }

    MqttClient::Settings client;
    client.host = broker.host;
    client.port = broker.port;
    // The client id follows the node: node bench-2 connects as karvex-bench-2.
    client.clientId = QStringLiteral("karvex-%1").arg(bridge.node);
    // Empty when --username is not given.
    client.username = options.value(QStringLiteral("username"));
    const QString passwordFile = fileOption(inv, "password-file");
    if (!passwordFile.isEmpty()) {
        // A username alone is accepted, but a password needs a username.
        if (client.username.isEmpty())
            throw UsageError{QStringLiteral("--password-file goes with --username")};
        client.password = readPassword(passwordFile);
    }
    client.tlsCaFile = fileOption(inv, "tls-ca");
    client.tlsCertFile = fileOption(inv, "tls-cert");
    client.tlsKeyFile = fileOption(inv, "tls-key");
    // A CA file alone is accepted; a certificate or a key requires all three files.
    if ((!client.tlsCertFile.isEmpty() || !client.tlsKeyFile.isEmpty()) &&
        (client.tlsCaFile.isEmpty() || client.tlsCertFile.isEmpty() || client.tlsKeyFile.isEmpty()))
        throw UsageError{QStringLiteral("a client certificate needs --tls-ca, --tls-cert and "
                                        "--tls-key together")};
    // The broker publishes offline on PREFIX/NODE/status, such as karvex/bench-2/status, if the
    // connection is lost without goOffline.
    client.will = {bridge.prefix + QLatin1Char('/') + bridge.node + QStringLiteral("/status"),
                   "offline", bridge.qos, true};

    // Without a card list, the verb ends with 1 before any service is made.
    const std::optional<QList<int>> cards = servedCards(inv);
    if (!cards)
        return 1;
    // Read-only, the bridge only reads: it drives no line, not even to check a card.
    karvex::CardService service(
        bridge.readOnly ? karvex::CardOpening::ReadOnly : openingFor(inv, true), inv.language);
    // Set before the cards are opened.
    service.setWatchInterval(intervalMs);
    // A failed opening ends the verb with 1 before the broker is contacted.
    if (!openServedCards(inv, service, *cards))
        return 1;

    const QString prefix = inv.prefix();
    // Every log line carries the invocation's prefix.
    auto log = [prefix](const QString &line) { logLine(prefix + line); };
    MqttClient connection(client);
    // Made after the connection, so it is destroyed first and never outlives the client it
    // publishes on.
    MqttBridge bridgeToBroker(service, connection, bridge, log);
    // Stays 0 unless the broker refuses.
    int status = 0;
    QString lastFailure;
    QObject::connect(&connection, &MqttClient::disconnected, &connection, [&](const QString &why) {
        // Told once while the same failure repeats, not on every attempt.
        if (why != lastFailure)
            log(why + QStringLiteral("; trying again"));
        // Remembered so that only a different failure is told next time.
        lastFailure = why;
    });
    // A success clears the remembered failure, so the same failure after a later loss is told
    // again.
    QObject::connect(&connection, &MqttClient::connected, &connection,
                     [&] { lastFailure.clear(); });
    // A refusal by the broker ends the run with status 1, whereas a lost connection is only tried
    // again.
    QObject::connect(&connection, &MqttClient::refused, &connection, [&](const QString &why) {
        stderrLine(prefix + why);
        status = 1;
        inv.stopper.request();
    });
    log(QStringLiteral("connecting to %1:%2 as node %3 under %4/%3/")
            .arg(client.host)
            .arg(client.port)
            .arg(bridge.node, bridge.prefix));
    // A start that fails at once ends the verb with 1 before the loop runs.
    if (!connection.start()) {
        stderrLine(prefix + connection.error());
        return 1;
    }
    // Runs until a stop signal or a refusal requests a stop.
    inv.stopper.runUntilStopped();
    // Offline is published while the connection and the cards are still up, before the bridge, the
    // connection and the service are destroyed in that order.
    bridgeToBroker.goOffline();
    // After a refusal the reason is already on standard error, so no stop line is logged.
    if (status == 0)
        log(QStringLiteral("stopped: offline published, closing the cards"));
    return status;
}

} // namespace

Verb mqttVerb()
{
    // The defaults this help states match runMqtt's: broker localhost:1883, QoS 1 and an interval
    // of 0.001 s.
    return {
        .name = "mqtt",
        .summary = "Puts the cards on an MQTT broker until stopped.",
        .description =
            "Topics under PREFIX/NODE (default karvex/HOSTNAME): status (online/offline, "
            "retained; offline is the last will); cardN/status (online/offline, retained: a "
            "pulled card is offline until it is back); cardN/state (retained JSON: lines, latch, "
            "directions); cardN/line/L (0/1, retained, on every change). Commands, never "
            "retained (a retained one is ignored): cardN/line/L/set (0, 1, ON, OFF), "
            "cardN/port/P/set (a byte), cardN/word/set (24 bits), cardN/port/P/direction/set "
            "(in, out). A malformed command, or one for a line of an input port, changes "
            "nothing: it is logged and answered on cardN/error. On every connection the "
            "availability, every state and line (and the discovery) are published before any "
            "command is taken; a lost broker is tried again with a growing delay. Opening checks "
            "each card unless --no-check or --read-only. Ctrl+C, SIGTERM or SIGHUP publishes "
            "offline and closes every card.",
        .example = "karvex mqtt --broker localhost:1883 --cards 1 --discovery homeassistant",
        .options =
            {QCommandLineOption(QStringLiteral("broker"),
                                QStringLiteral("The broker. Default: localhost:1883."),
                                QStringLiteral("HOST[:PORT]")),
             servedCardsOption(),
             QCommandLineOption(QStringLiteral("node"),
                                QStringLiteral("This host's name in the topics. Default: the host "
                                               "name in lower case."),
                                QStringLiteral("NAME")),
             QCommandLineOption(QStringLiteral("prefix"),
                                QStringLiteral("The topics' first part. Default: karvex."),
                                QStringLiteral("PREFIX")),
             QCommandLineOption(QStringLiteral("username"),
                                QStringLiteral("Log in to the broker as this user."),
                                QStringLiteral("USER")),
             QCommandLineOption(QStringLiteral("password-file"),
                                QStringLiteral("The password, as the first line of this file "
                                               "(never on the command line)."),
                                QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("tls-ca"),
                                QStringLiteral("Speak TLS, trusting the certificates in FILE."),
                                QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("tls-cert"),
                                QStringLiteral("A client certificate, with --tls-key."),
                                QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("tls-key"),
                                QStringLiteral("The client certificate's key."),
                                QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("qos"),
                                QStringLiteral("Quality of service, 0 or 1. Default: 1."),
                                QStringLiteral("N")),
             QCommandLineOption(QStringLiteral("read-only"),
                                QStringLiteral("Take no command and drive nothing, not even to "
                                               "check a card.")),
             QCommandLineOption(QStringLiteral("discovery"),
                                QStringLiteral("Publish Home Assistant's discovery configuration "
                                               "(homeassistant). Default: none."),
                                QStringLiteral("KIND")),
             QCommandLineOption(QStringLiteral("interval"),
                                QStringLiteral("How often the cards are looked at, in seconds. "
                                               "Default: 0.001."),
                                QStringLiteral("S")),
             noCheckOption()},
        .run = runMqtt};
}
