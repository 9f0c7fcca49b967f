// serve: the cards as a Modbus TCP I/O module until stopped.
#include "Arguments.h"
#include "CardSession.h"
#include "ModbusServer.h"
#include "Verbs.h"

#include <karvex/qlib32.h>

#ifdef KARVEX_SIMULATED_BENCH
#include <karvex/qlib32sim.h>
#endif

#include <memory>
#include <vector>

namespace {

constexpr quint16 kDefaultPort = 1502; // 502 would need root

// A card held open for the server; it remembers the latch, which the card cannot be asked for.
class CardUnit : public ModbusUnit
{
public:
    explicit CardUnit(TKarvex &karvex) : m_karvex(karvex) {}

    quint32 readLines() override { return m_karvex.ReadPorts() & karvex::kAllLines; }
    void writeLatch(quint32 word) override
    {
        m_latch = word & karvex::kAllLines;
        m_karvex.WritePorts(m_latch);
    }
    quint32 latch() const override { return m_latch; }
    quint32 outputPorts() const override
    {
        quint32 mask = 0;
        for (int port = 0; port < TKarvex::PortCount; ++port)
            if (portCommand(m_karvex, port) == TKarvex::qoutput)
                mask |= 1u << port;
        return mask;
    }
    void setOutputPorts(quint32 mask) override
    {
        for (int port = 0; port < TKarvex::PortCount; ++port) {
            const auto wanted = (mask >> port) & 1u ? TKarvex::qoutput : TKarvex::qinput;
            if (portCommand(m_karvex, port) != wanted)
                setPortCommand(m_karvex, port, wanted);
        }
    }

private:
    TKarvex &m_karvex;
    quint32 m_latch = karvex::kAllLines; // the opening check leaves every line latched high
};

struct Listen
{
    QHostAddress address;
    quint16 port;
};

// ADDRESS:PORT, [IPv6]:PORT, or PORT alone on 127.0.0.1.
Listen parseListen(const QString &text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    QString host = colon >= 0 ? text.left(colon) : QStringLiteral("127.0.0.1");
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress address(host);
    if (address.isNull())
        throw UsageError{QStringLiteral("--listen '%1' is no address: give ADDRESS:PORT, such as "
                                        "127.0.0.1:1502 or [::1]:1502")
                             .arg(text)};
    const QString port = colon >= 0 ? text.mid(colon + 1) : text;
    return {address, quint16(parseWhole(port, QStringLiteral("--listen port"), 0, 65535))};
}

Network parseNetwork(const QString &text)
{
    const QString subnet = text.contains(QLatin1Char('/')) ? text
                           : QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol
                               ? text + QStringLiteral("/128")
                               : text + QStringLiteral("/32");
    const Network network = QHostAddress::parseSubnet(subnet);
    if (network.first.isNull())
        throw UsageError{QStringLiteral("--allow '%1' is no network: give ADDRESS/BITS, such as "
                                        "192.168.1.0/24, or one address")
                             .arg(text)};
    return network;
}

QList<int> parseCards(const QStringList &values)
{
    QList<int> cards;
    for (const QString &value : values)
        for (const QString &word : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int card = parseCard(word.trimmed());
            if (!cards.contains(card))
                cards.append(card);
        }
    return cards;
}

bool cardAnswers(int card)
{
    const uint32_t index = uint32_t(card - 1);
#ifdef KARVEX_SIMULATED_BENCH
    QSimHolderInfo holder{};
    return QSimAttached(index) && QSimHolder(index, &holder) != QSIM_HOLDER_HELD;
#else
    const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, index);
    if (handle != 0)
        QAPIExtCloseCard(handle);
    return handle != 0;
#endif
}

int runServe(Invocation &inv)
{
    const QCommandLineParser &options = inv.options;
    const Listen listen = options.isSet(QStringLiteral("listen"))
                              ? parseListen(options.value(QStringLiteral("listen")))
                              : Listen{QHostAddress(QHostAddress::LocalHost), kDefaultPort};
    ModbusServer::Settings settings;
    settings.readOnly = options.isSet(QStringLiteral("read-only"));
    for (const QString &value : options.values(QStringLiteral("allow")))
        settings.allowed.append(parseNetwork(value));
    if (options.isSet(QStringLiteral("idle"))) {
        settings.idleMs =
            int(parseDurationMs(options.value(QStringLiteral("idle")), QStringLiteral("--idle")));
        if (settings.idleMs <= 0)
            throw UsageError{QStringLiteral("--idle must be more than 0 seconds")};
    }
    QList<int> cards = parseCards(options.values(QStringLiteral("cards")));
    if (cards.isEmpty()) {
        for (int card = 1; card <= TKarvex::CardCount; ++card)
            if (cardAnswers(card))
                cards.append(card);
        if (cards.isEmpty()) {
            stderrLine(inv.prefix() + QStringLiteral("no card answers"));
            return 1;
        }
    }

    std::vector<std::unique_ptr<CardSession>> sessions;
    std::vector<std::unique_ptr<CardUnit>> units;
    for (const int card : std::as_const(cards)) {
        sessions.push_back(std::make_unique<CardSession>(inv, card));
        if (!sessions.back()->open())
            return 1;
        units.push_back(std::make_unique<CardUnit>(*sessions.back()->karvex()));
    }
    {
        const QString prefix = inv.prefix();
        ModbusServer server(settings, [prefix](const QString &line) { logLine(prefix + line); });
        for (size_t i = 0; i < units.size(); ++i)
            server.addUnit(cards.at(qsizetype(i)), units[i].get());
        if (!server.listen(listen.address, listen.port)) {
            stderrLine(prefix +
                       QStringLiteral("cannot listen on %1: %2")
                           .arg(hostAndPort(listen.address, listen.port), server.errorString()));
            return 1;
        }
        QStringList served;
        for (const int card : std::as_const(cards))
            served.append(QString::number(card));
        logLine(prefix + QStringLiteral("listening on %1, unit id = card: %2%3")
                             .arg(hostAndPort(server.address(), server.port()),
                                  served.join(QStringLiteral(", ")),
                                  settings.readOnly ? QStringLiteral(", read-only") : QString()));
        inv.stopper.runUntilStopped();
    }
    logLine(inv.prefix() + QStringLiteral("stopped: closing the cards"));
    return 0;
}

} // namespace

Verb serveVerb()
{
    return {
        "serve",
        "",
        0,
        0,
        "Serves the cards as a Modbus TCP I/O module until stopped.",
        "Unit id N is card N. Coils 0-23: the output latch (writing a line of an input port is "
        "refused); discrete inputs 0-23: the lines; input registers 0-1: the 24 lines, low 16 "
        "bits then high 8; holding register 0: the directions, bit n = port n output; holding "
        "registers 1-2: the output word, driven when register 2 is written. Listens on "
        "127.0.0.1:1502 unless --listen says otherwise (port 0: a free one); the address is "
        "printed on standard error, as is every connection and refusal, never any data. At most "
        "16 clients at once; an idle client is closed after --idle seconds; a malformed frame "
        "closes its connection. Ctrl+C or SIGTERM stops and closes every card.",
        "karvex serve --listen 0.0.0.0:1502 --allow 192.168.1.0/24 --cards 1,2",
        {QCommandLineOption(QStringLiteral("listen"),
                            QStringLiteral("Address and port to listen on. Default: "
                                           "127.0.0.1:1502."),
                            QStringLiteral("ADDRESS:PORT")),
         QCommandLineOption(QStringLiteral("cards"),
                            QStringLiteral("The cards to serve, e.g. 1,3. Default: every card "
                                           "that answers."),
                            QStringLiteral("LIST")),
         QCommandLineOption(QStringLiteral("read-only"),
                            QStringLiteral("Refuse every write (exception 1).")),
         QCommandLineOption(QStringLiteral("allow"),
                            QStringLiteral("Only clients in this network (ADDRESS/BITS); may be "
                                           "given several times. Default: every client."),
                            QStringLiteral("NETWORK")),
         QCommandLineOption(QStringLiteral("idle"),
                            QStringLiteral("Close a client silent this long. Default: 60."),
                            QStringLiteral("S"))},
        runServe};
}
