/*
 * Bridges the cards to an MQTT broker. On each connection it publishes the bridge status, every
 * card's status, state and lines, and optionally Home Assistant discovery configurations, and only
 * then subscribes to the command topics. CardService signals become publishes on the same topics.
 * Incoming messages are filtered by prefix, retained flag and card number, then parsed into a
 * single CardService call. Any refusal is logged and also published on the card's error topic.
 * Static helpers check configured prefixes and node names, or derive a node from a host name.
 */
#include "MqttBridge.h"

#include "Values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using karvex::CardService;

namespace {

// Bounds both the command payload accepted and how much outside text printable and refuse show.
constexpr int kMaxPayload = 64;              // no command needs more
// Caps m_retainedSeen so that a broker holding many retained topics cannot grow it without end.
// Past the cap, retained commands are still dropped, only no longer logged.
constexpr qsizetype kRetainedToldMax = 1024; // retained commands told of, at most

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Text from outside, fit for one log line: what is not printable is written as \xNN.
QString printable(const QByteArray &bytes)
{
    QString out;
    for (const char c : bytes.left(kMaxPayload)) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped too, so text that already contains "\x41" cannot pass for an
        // escape. For example a newline becomes \x0a.
        if (u >= 0x20 && u < 0x7f && c != '\\')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    // Only the first kMaxPayload bytes are shown; the "..." marks that more were cut.
    return bytes.size() > kMaxPayload ? out + QStringLiteral("...") : out;
}

QString resultText(CardService::Result result)
{
    switch (result) {
    case CardService::Result::Done:
        return {};
    case CardService::Result::Unavailable:
        return QStringLiteral("the card is unavailable (pulled, or not served)");
    case CardService::Result::ReadOnly:
        return QStringLiteral("the bridge is read-only");
    case CardService::Result::InputPort:
        return QStringLiteral("the port is an input: make it an output first");
    }
    return {};
}

QJsonArray directions(quint32 outputPorts)
{
    QJsonArray out;
    // Ports are listed from port 0 up. For example, with ports 0 to 2, outputPorts 5 (binary 101)
    // gives ["out","in","out"].
    for (int port = 0; port < karvex::kPortsPerCard; ++port)
        out.append((outputPorts >> port) & 1u ? QStringLiteral("out") : QStringLiteral("in"));
    return out;
}

} // namespace

MqttBridge::MqttBridge(CardService &cards, MqttClient &client, const Settings &settings,
                       std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), m_cards(cards), m_client(client), m_settings(settings), m_log(std::move(log))
{
    // Runs on every connected signal, so each reconnect republishes all state and subscribes
    // again.
    connect(&m_client, &MqttClient::connected, this, &MqttBridge::publishEverything);
    connect(&m_client, &MqttClient::message, this, &MqttBridge::onMessage);
    connect(&m_cards, &CardService::linesChanged, this,
            [this](int card, quint32 lines, quint32 before, quint64) {
                const quint32 changed = (lines ^ before) & karvex::kAllLines;
                for (int line = 0; line < karvex::kLinesPerCard; ++line)
                    if ((changed >> line) & 1u)
                        publishLine(card, line, (lines >> line) & 1u);
                publishState(card);
            });
    connect(&m_cards, &CardService::latchChanged, this,
            [this](int card, quint32) { publishState(card); });
    connect(&m_cards, &CardService::directionsChanged, this, [this](int card, quint32) {
        publishState(card);
        // Skipped while disconnected, since publishEverything redoes discovery on connect.
        // m_discovered.value gives 0 for a card never published, so then every output port counts
        // as changed.
        if (m_settings.discovery && m_client.isConnected())
            publishDiscovery(card, m_discovered.value(card), false);
    });
    connect(&m_cards, &CardService::pulled, this, [this](int card) {
        m_log(QStringLiteral("card %1 is gone (pulled, or its handle lost): offline until it is "
                             "back")
                  .arg(card));
        // publishState and publishCard also skip an unavailable card, so after this only the
        // offline status stands until back.
        publish(cardTopic(card) + QStringLiteral("/status"), "offline");
    });
    connect(&m_cards, &CardService::back, this, [this](int card) {
        m_log(QStringLiteral("card %1 is back and opened again").arg(card));
        // Republishes online, the state and every line, as after a connection.
        publishCard(card);
    });
    connect(&m_cards, &CardService::reopenFailed, this,
            [this](int card, const karvex::OpenRefusal &why) {
                m_log(QStringLiteral("card %1 is back but could not be opened: %2; offline until "
                                     "it is plugged in again")
                          .arg(card)
                          .arg(why.text()));
            });
}

QString MqttBridge::statusTopic() const
{
    // For example, prefix "a" and node "n" give "a/n/status", and cardTopic(2) gives "a/n/card2".
    return m_settings.prefix + QLatin1Char('/') + m_settings.node + QStringLiteral("/status");
}

QString MqttBridge::cardTopic(int card) const
{
    return QStringLiteral("%1/%2/card%3").arg(m_settings.prefix, m_settings.node).arg(card);
}

void MqttBridge::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    m_client.publish(topic, payload, m_settings.qos, retain);
}

void MqttBridge::publishEverything()
{
    // Emptied so that each retained command topic is logged once more on the new connection.
    m_retainedSeen.clear();
    publish(statusTopic(), "online");
    for (const int card : m_cards.cards()) {
        publishCard(card);
        if (m_settings.discovery)
            publishDiscovery(card, m_cards.state(card).outputPorts, true);
    }
    // Commands only once every state is out: a command never acts on a card the world has not
    // been shown yet.
    if (!m_settings.readOnly) {
        // The + levels match any card and index; onMessage and command check them again.
        const QString base = m_settings.prefix + QLatin1Char('/') + m_settings.node;
        for (const char *filter :
             {"/+/line/+/set", "/+/port/+/set", "/+/word/set", "/+/port/+/direction/set"})
            m_client.subscribe(base + QLatin1String(filter), m_settings.qos);
    }
    if (m_settings.discovery)
        m_client.subscribe(m_settings.discoveryPrefix + QStringLiteral("/status"), m_settings.qos);
    m_log(QStringLiteral("connected: %1 published for cards %2%3")
              .arg(m_settings.prefix + QLatin1Char('/') + m_settings.node + QStringLiteral("/#"))
              .arg([this] {
                  QStringList names;
                  for (const int card : m_cards.cards())
                      names.append(QString::number(card));
                  return names.join(QStringLiteral(", "));
              }())
              .arg(m_settings.readOnly ? QStringLiteral(", read-only") : QString()));
}

void MqttBridge::publishCard(int card)
{
    // The state is read once. An unavailable card gets only its offline status, with no state or
    // lines.
    const CardService::State state = m_cards.state(card);
    publish(cardTopic(card) + QStringLiteral("/status"), state.available ? "online" : "offline");
    if (!state.available)
        return;
    publishState(card);
    // Every line is published here, not only the changed ones, so a new session sees all of them.
    for (int line = 0; line < karvex::kLinesPerCard; ++line)
        publishLine(card, line, (state.lines >> line) & 1u);
}

void MqttBridge::publishState(int card)
{
    const CardService::State state = m_cards.state(card);
    if (!state.available)
        return;
    // The lines and latch go out as JSON numbers, and the directions as an array with one entry
    // per port.
    publish(cardTopic(card) + QStringLiteral("/state"),
            json({{QStringLiteral("lines"), qint64(state.lines)},
                  {QStringLiteral("latch"), qint64(state.latch)},
                  {QStringLiteral("directions"), directions(state.outputPorts)}}));
}

void MqttBridge::publishLine(int card, int line, bool high)
{
    publish(cardTopic(card) + QStringLiteral("/line/%1").arg(line), high ? "1" : "0");
}

// One device per card; a binary sensor per line of an input port, a switch per line of an output
// port. Lines whose port changed direction lose their old entity (an empty retained
// configuration) before the new one is published.
void MqttBridge::publishDiscovery(int card, quint32 previousOutputs, bool all)
{
    const quint32 outputs = m_cards.state(card).outputPorts;
    const QString id = QStringLiteral("karvex_%1_card%2").arg(m_settings.node).arg(card);
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{id}},
        {QStringLiteral("name"), QStringLiteral("%1 card %2").arg(m_settings.node).arg(card)},
        {QStringLiteral("model"), QStringLiteral("24-line USB digital I/O card")},
        {QStringLiteral("manufacturer"), QStringLiteral("Karvex kit")}};
    const QJsonArray availability{
        QJsonObject{{QStringLiteral("topic"), statusTopic()}},
        QJsonObject{{QStringLiteral("topic"), cardTopic(card) + QStringLiteral("/status")}}};
    auto configTopic = [&](bool output, int line) {
        return QStringLiteral("%1/%2/%3_line%4/config")
            .arg(m_settings.discoveryPrefix,
                 output ? QStringLiteral("switch") : QStringLiteral("binary_sensor"), id)
            .arg(line);
    };
    for (int port = 0; port < karvex::kPortsPerCard; ++port) {
        const bool output = (outputs >> port) & 1u;
        const bool was = (previousOutputs >> port) & 1u;
        // With all false, only ports whose bit differs from previousOutputs are touched. For
        // example, previous 0b001 and outputs 0b011 give port 1 only.
        if (!all && output == was)
            continue;
        for (int line = port * karvex::kLinesPerPort; line < (port + 1) * karvex::kLinesPerPort;
             ++line) {
            // configTopic(was, …) puts the empty payload under the entity type the line had
            // before, not the new one.
            if (output != was)
                publish(configTopic(was, line), QByteArray());
            const QString lineTopic = cardTopic(card) + QStringLiteral("/line/%1").arg(line);
            QJsonObject config{
                {QStringLiteral("name"), QStringLiteral("Line %1").arg(line)},
                {QStringLiteral("unique_id"), QStringLiteral("%1_line%2").arg(id).arg(line)},
                {QStringLiteral("state_topic"), lineTopic},
                {QStringLiteral("payload_on"), QStringLiteral("1")},
                {QStringLiteral("payload_off"), QStringLiteral("0")},
                {QStringLiteral("availability"), availability},
                {QStringLiteral("availability_mode"), QStringLiteral("all")},
                {QStringLiteral("device"), device}};
            // Only switches get a command topic; it is the line's /set topic, which the
            // /+/line/+/set subscription receives.
            if (output) {
                config.insert(QStringLiteral("command_topic"), lineTopic + QStringLiteral("/set"));
                config.insert(QStringLiteral("state_on"), QStringLiteral("1"));
                config.insert(QStringLiteral("state_off"), QStringLiteral("0"));
            }
            publish(configTopic(output, line), json(config));
        }
    }
    // Remembered so that a later directionsChanged compares against what was actually published.
    m_discovered.insert(card, outputs);
}

void MqttBridge::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    // Checked before the base prefix, since the discovery status topic lies outside prefix/node.
    if (m_settings.discovery && topic == m_settings.discoveryPrefix + QStringLiteral("/status")) {
        // Home Assistant started again: it wants the configuration once more.
        if (payload == "online")
            for (const int card : m_cards.cards())
                publishDiscovery(card, m_cards.state(card).outputPorts, true);
        return;
    }
    const QString base = m_settings.prefix + QLatin1Char('/') + m_settings.node + QLatin1Char('/');
    if (!topic.startsWith(base))
        return;
    // For example, base + "card1/line/5/set" gives parts card1, line, 5, set; the part after the
    // card goes to command.
    const QStringList parts = topic.mid(base.size()).split(QLatin1Char('/'));
    bool ok = parts.value(0).startsWith(QStringLiteral("card"));
    // The number is read after the four letters "card"; "card" alone or "cardx" leaves ok false.
    const int card = ok ? parts.value(0).mid(4).toInt(&ok) : 0;
    // This check comes before the card check, so a retained message on any topic under the base is
    // dropped without an error publish.
    if (retained) {
        // A command kept by the broker would act again on every connection: never taken.
        if (!m_retainedSeen.contains(topic) && m_retainedSeen.size() < kRetainedToldMax) {
            m_retainedSeen.insert(topic);
            m_log(QStringLiteral("ignored a retained command on %1: commands must not be "
                                 "retained")
                      .arg(printable(topic.toUtf8())));
        }
        return;
    }
    // Only logged, since no error topic exists for a card that is not served.
    if (!ok || !m_cards.cards().contains(card)) {
        m_log(QStringLiteral("refused %1: no such card is served").arg(printable(topic.toUtf8())));
        return;
    }
    command(card, parts.mid(1), topic, payload);
}

void MqttBridge::command(int card, const QStringList &rest, const QString &topic,
                         const QByteArray &payload)
{
    // Read-only refuses before any parsing, so malformed input is not reported either.
    if (m_settings.readOnly)
        return refuse(card, topic, payload, resultText(CardService::Result::ReadOnly));
    // The raw byte length is checked before decoding and trimming.
    if (payload.size() > kMaxPayload)
        return refuse(card, topic, payload, QStringLiteral("the payload is too long"));
    const QString text = QString::fromUtf8(payload).trimmed();
    auto number = [&](quint64 maximum) -> std::optional<quint64> {
        const std::optional<quint64> value = parseNumber(text);
        return value && *value <= maximum ? value : std::nullopt;
    };
    // A word must equal its own canonical number, so "05", "+5" and " 5" give -1, and "5" gives 5
    // when count is above 5.
    auto index = [](const QString &word, int count) {
        bool ok = false;
        const int value = word.toInt(&ok);
        return ok && value >= 0 && value < count && word == QString::number(value) ? value : -1;
    };
    CardService::Result result = CardService::Result::Done;
    if (rest.size() == 3 && rest[0] == u"line" && rest[2] == u"set") {
        const int line = index(rest[1], karvex::kLinesPerCard);
        if (line < 0)
            return refuse(card, topic, payload, QStringLiteral("no such line: give 0 to 23"));
        int level = -1;
        if (text == u"1" || text.compare(u"ON", Qt::CaseInsensitive) == 0)
            level = 1;
        else if (text == u"0" || text.compare(u"OFF", Qt::CaseInsensitive) == 0)
            level = 0;
        if (level < 0)
            return refuse(card, topic, payload, QStringLiteral("give 0, 1, ON or OFF"));
        result = m_cards.writeLines(card, 1u << line, level ? 1u << line : 0u);
    } else if (rest.size() == 3 && rest[0] == u"port" && rest[2] == u"set") {
        const int port = index(rest[1], karvex::kPortsPerCard);
        const std::optional<quint64> byte = number(0xff);
        // The port is checked before the byte, so a bad port is reported even when the byte is bad
        // too.
        if (port < 0)
            return refuse(card, topic, payload, QStringLiteral("no such port: give 0, 1 or 2"));
        if (!byte)
            return refuse(card, topic, payload,
                          QStringLiteral("give a byte: 0 to 255, or 0x00 to 0xff"));
        result = m_cards.writePort(card, port, quint8(*byte));
    } else if (rest.size() == 2 && rest[0] == u"word" && rest[1] == u"set") {
        const std::optional<quint64> word = number(karvex::kAllLines);
        if (!word)
            return refuse(card, topic, payload,
                          QStringLiteral("give the 24 lines: 0 to 16777215, or 0x0 to 0xffffff"));
        result = m_cards.writeWord(card, quint32(*word));
    } else if (rest.size() == 4 && rest[0] == u"port" && rest[2] == u"direction" &&
               rest[3] == u"set") {
        const int port = index(rest[1], karvex::kPortsPerCard);
        if (port < 0)
            return refuse(card, topic, payload, QStringLiteral("no such port: give 0, 1 or 2"));
        const bool out = text.compare(u"out", Qt::CaseInsensitive) == 0;
        if (!out && text.compare(u"in", Qt::CaseInsensitive) != 0)
            return refuse(card, topic, payload, QStringLiteral("give in or out"));
        // Only this port's bit of the current mask changes. For example, outputs 0b001 with port 2
        // set to out gives 0b101.
        const quint32 outputs = m_cards.state(card).outputPorts;
        result =
            m_cards.setOutputPorts(card, out ? outputs | (1u << port) : outputs & ~(1u << port));
    } else {
        return refuse(card, topic, payload, QStringLiteral("no such command"));
    }
    // Results that are not Done go to the error topic with their text.
    if (result != CardService::Result::Done)
        refuse(card, topic, payload, resultText(result));
}

void MqttBridge::refuse(int card, const QString &topic, const QByteArray &payload,
                        const QString &why)
{
    m_log(QStringLiteral("refused %1 '%2': %3")
              .arg(printable(topic.toUtf8()), printable(payload), why));
    // Published with retain false, so a refusal is not replayed to later subscribers.
    publish(cardTopic(card) + QStringLiteral("/error"),
            json({{QStringLiteral("topic"), topic},
                  {QStringLiteral("payload"), QString::fromUtf8(payload.left(kMaxPayload))},
                  {QStringLiteral("error"), why}}),
            false);
}

void MqttBridge::goOffline()
{
    // Offline statuses go out only while connected, but the disconnect happens either way.
    if (m_client.isConnected()) {
        for (const int card : m_cards.cards())
            publish(cardTopic(card) + QStringLiteral("/status"), "offline");
        publish(statusTopic(), "offline");
    }
    m_client.disconnectNow();
}

bool MqttBridge::validPrefix(const QString &prefix)
{
    // Without + or #, the prefix can sit in subscription filters. Without a leading, trailing or
    // doubled slash, prefix + "/" + node gives clean topic levels. The length limit is 128
    // characters.
    return !prefix.isEmpty() && !prefix.contains(QLatin1Char('+')) &&
           !prefix.contains(QLatin1Char('#')) && !prefix.startsWith(QLatin1Char('/')) &&
           !prefix.endsWith(QLatin1Char('/')) && !prefix.contains(QStringLiteral("//")) &&
           prefix.size() <= 128;
}

bool MqttBridge::validNode(const QString &node)
{
    // Allows 1 to 64 characters, each a lower-case letter, a digit, '_' or '-'.
    if (node.isEmpty() || node.size() > 64)
        return false;
    for (const QChar c : node)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-'))
            return false;
    return true;
}

QString MqttBridge::nodeFromHostName(const QString &host)
{
    QString node;
    // Truncates to 64 characters and maps every other character to '_', so the result always
    // passes validNode. For example, "Pi.Local" gives "pi_local".
    for (const QChar c : host.toLower().left(64))
        node += (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' ? c : QChar(u'_');
    // An empty host falls back to "karvex".
    return node.isEmpty() ? QStringLiteral("karvex") : node;
}
