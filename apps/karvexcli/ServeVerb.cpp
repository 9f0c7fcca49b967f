// serve: the cards as a Modbus TCP I/O module until stopped.
#include "CardSession.h"
#include "ModbusServer.h"
#include "Values.h"
#include "Verbs.h"

#include <karvex/qlib32.h>

#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>
#include <unistd.h>
#endif

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr quint16 kDefaultPort = 1502; // 502 would need root

// Whether a card can be served: there, and held by no running program.
bool cardAnswers(int card)
{
#ifdef KARVEX_SIMULATED_CARDS
    const uint32_t index = uint32_t(card - 1);
    QSimHolderInfo holder{};
    return QSimAttached(index) && QSimHolder(index, &holder) != QSIM_HOLDER_HELD;
#else
    return cardOpensBare(card);
#endif
}

// A card held open for the server; it remembers the latch, which the card cannot be asked for. The
// card may be pulled from its socket, taking the session's handle with it: the unit then says so
// until the card is back and opened again, the way it was opened first. Opened without the check,
// the latch is unknown: it is taken to be the lines as they read on opening, and written to the
// card before a port first becomes an output, so that nothing but what a client asks for changes.
class CardUnit : public ModbusUnit
{
public:
    CardUnit(CardSession &session, int card, const QString &prefix)
        : m_session(session), m_card(card), m_prefix(prefix)
    {
        takeLatch();
    }

    bool reachable() override
    {
        if (m_lost)
            return false;
        if (holdsCard())
            return true;
        m_lost = true;
        m_mayOpen = true;
        log(QStringLiteral("card %1 is gone (pulled, or its handle lost): unit %1 answers "
                           "exception 4 until the card is back"));
        return false;
    }

    void recover() override
    {
        if (!m_lost || m_opening)
            return;
        if (!cardBack()) {
            m_mayOpen = true;
            return;
        }
        // Once each time the card comes back: a card that fails its check is not driven again
        // and again.
        if (!m_mayOpen)
            return;
        m_mayOpen = false;
        m_opening = true;
        m_session.close();
        const bool opened = m_session.open();
        m_opening = false;
        if (!opened) {
            log(QStringLiteral("card %1 is back but could not be opened: unit %1 answers "
                               "exception 4 until the card is plugged in again"));
            return;
        }
        m_lost = false;
        takeLatch();
        log(m_latchOnCard ? QStringLiteral("card %1 is back and opened again: its ports are "
                                           "inputs and every line is latched high")
                          : QStringLiteral("card %1 is back and opened again without the check: "
                                           "its ports are taken to be inputs, nothing driven"));
    }

    std::optional<quint32> readLines() override
    {
        if (m_lost)
            return std::nullopt;
        const quint32 lines = m_session.karvex()->ReadPorts() & karvex::kAllLines;
        // A pulled card reads 0: whether the read reached it is asked after it.
        if (!reachable())
            return std::nullopt;
        return lines;
    }
    bool writeLatch(quint32 word) override
    {
        if (m_lost)
            return false;
        m_session.karvex()->WritePorts(word & karvex::kAllLines);
        if (!reachable())
            return false;
        m_latch = word & karvex::kAllLines;
        m_latchOnCard = true;
        return true;
    }
    quint32 latch() const override { return m_latch; }
    quint32 outputPorts() const override
    {
        const TKarvex *karvex = m_session.karvex();
        quint32 mask = 0;
        for (int port = 0; karvex && port < TKarvex::PortCount; ++port)
            if (portCommand(*karvex, port) == TKarvex::qoutput)
                mask |= 1u << port;
        return mask;
    }
    bool setOutputPorts(quint32 mask) override
    {
        if (m_lost)
            return false;
        TKarvex &karvex = *m_session.karvex();
        if (!m_latchOnCard && (mask & ~outputPorts()) != 0) {
            karvex.WritePorts(m_latch);
            m_latchOnCard = true;
        }
        for (int port = 0; port < TKarvex::PortCount; ++port) {
            const auto wanted = (mask >> port) & 1u ? TKarvex::qoutput : TKarvex::qinput;
            if (portCommand(karvex, port) != wanted)
                setPortCommand(karvex, port, wanted);
        }
        return reachable();
    }

private:
    void log(const QString &text) const { logLine(m_prefix + text.arg(m_card)); }

    // What the card latched on opening: the check leaves every line high; without it the card
    // is read instead.
    void takeLatch()
    {
        m_latchOnCard = m_session.opening() == CardSession::Opening::Checked;
        m_latch =
            m_latchOnCard ? karvex::kAllLines : m_session.karvex()->ReadPorts() & karvex::kAllLines;
    }

    // Whether the session's handle still reaches the card.
    bool holdsCard() const
    {
        if (m_opening || !m_session.karvex() || !m_session.karvex()->USBportactive())
            return false;
#ifdef KARVEX_SIMULATED_CARDS
        // A card that is pulled is freed, and may be opened afresh once it is back: the handle
        // lives as long as the card is held by this program.
        QSimHolderInfo holder{};
        return QSimHolder(index(), &holder) == QSIM_HOLDER_HELD &&
               holder.pid == uint32_t(::getpid());
#else
        return cardPresent();
#endif
    }

    // Whether the card is there to be opened again.
    bool cardBack() const
    {
#ifdef KARVEX_SIMULATED_CARDS
        return cardAnswers(m_card);
#else
        return cardPresent();
#endif
    }

#ifndef KARVEX_SIMULATED_CARDS
    // The vendor's library tells which cards are plugged in through the information block; it
    // cannot tell whether a handle still reaches its card. A card pulled and plugged in again
    // between two looks goes unnoticed, which the unit's watch keeps to a fraction of a second.
    bool cardPresent() const
    {
        std::array<quint32, QAPI_CARD_INFO_SIZE / sizeof(quint32)> info{};
        info[0] = QAPI_CARD_INFO_SIZE;
        return QAPIExtGetCardInfoEx(QAPI_CARD_TYPE_TTL24,
                                    reinterpret_cast<uintptr_t>(info.data())) != 0 &&
               ((info[2] >> index()) & 1u) != 0;
    }
#endif

    uint32_t index() const
    {
        return uint32_t(m_card - 1);
    }

    CardSession &m_session;
    int m_card;
    QString m_prefix;
    quint32 m_latch = karvex::kAllLines;
    bool m_latchOnCard = true; // m_latch is what the card holds
    bool m_lost = false;
    bool m_mayOpen = false; // the card may be opened when it is back
    bool m_opening = false;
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
    const UsageError noNetwork{QStringLiteral("--allow '%1' is no network: give ADDRESS/BITS, such "
                                              "as 192.168.1.0/24, or one address")
                                   .arg(text)};
    if (text.trimmed().isEmpty())
        throw noNetwork;
    const QString subnet = text.contains(QLatin1Char('/')) ? text
                           : QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol
                               ? text + QStringLiteral("/128")
                               : text + QStringLiteral("/32");
    const Network network = QHostAddress::parseSubnet(subnet);
    if (network.first.isNull())
        throw noNetwork;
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
    if (cards.isEmpty() && options.isSet(QStringLiteral("cards")))
        throw UsageError{QStringLiteral("--cards names no card: give card numbers, such as 1,3")};
    if (cards.isEmpty()) {
        QStringList held;
        for (int card = 1; card <= TKarvex::CardCount; ++card) {
            if (cardAnswers(card))
                cards.append(card);
            else if (const QString holder = holderOf(card); !holder.isEmpty())
                held.append(QStringLiteral("card %1 is held by %2").arg(card).arg(holder));
        }
        if (cards.isEmpty()) {
            stderrLine(inv.prefix() + QStringLiteral("no card answers") +
                       (held.isEmpty() ? QString() : QStringLiteral(": ") + held.join(u", ")));
            return 1;
        }
        for (const QString &line : std::as_const(held))
            logLine(inv.prefix() + line + QStringLiteral(": not served"));
    }
    // Read-only, the server only reads: it drives no line, not even to check a card.
    const CardSession::Opening opening =
        settings.readOnly ? CardSession::Opening::Unchecked : openingFor(inv, true);

    std::vector<std::unique_ptr<CardSession>> sessions;
    std::vector<std::unique_ptr<CardUnit>> units;
    for (const int card : std::as_const(cards)) {
        sessions.push_back(std::make_unique<CardSession>(inv, card, opening));
        if (!sessions.back()->open())
            return 1;
        units.push_back(std::make_unique<CardUnit>(*sessions.back(), card, inv.prefix()));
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
        .name = "serve",
        .arguments = "",
        .minArguments = 0,
        .maxArguments = 0,
        .summary = "Serves the cards as a Modbus TCP I/O module until stopped.",
        .description =
            "Unit id N is card N. Coils 0-23: the output latch (writing a line of an input port is "
            "refused); discrete inputs 0-23: the lines; input registers 0-1: the 24 lines, low 16 "
            "bits then high 8; holding register 0: the directions, bit n = port n output; holding "
            "registers 1-2: the output word, driven when register 2 is written. A card pulled "
            "while "
            "served answers exception 4 until it is back and opened again. Opening checks each "
            "card "
            "by driving all 24 lines high for a moment, unless --no-check or --read-only; without "
            "the check the latch starts as the lines read and is driven only once a client makes a "
            "port an output. Listens on "
            "127.0.0.1:1502 unless --listen says otherwise (port 0: a free one; [::] takes IPv4 "
            "clients too); the address is printed on standard error, as is every connection and "
            "refusal, never any data. At most 16 clients at once; an idle client is closed after "
            "--idle seconds; a malformed frame closes its connection. Ctrl+C or SIGTERM stops and "
            "closes every card.",
        .example = "karvex serve --listen 0.0.0.0:1502 --allow 192.168.1.0/24 --cards 1,2",
        .options =
            {QCommandLineOption(QStringLiteral("listen"),
                                QStringLiteral("Address and port to listen on. Default: "
                                               "127.0.0.1:1502."),
                                QStringLiteral("ADDRESS:PORT")),
             QCommandLineOption(QStringLiteral("cards"),
                                QStringLiteral("The cards to serve, e.g. 1,3. Default: every card "
                                               "that answers."),
                                QStringLiteral("LIST")),
             QCommandLineOption(
                 QStringLiteral("read-only"),
                 QStringLiteral("Refuse every write (exception 1) and drive nothing, "
                                "not even to check a card.")),
             QCommandLineOption(
                 QStringLiteral("allow"),
                 QStringLiteral("Only clients in this network (ADDRESS/BITS); may be "
                                "given several times. Default: every client."),
                 QStringLiteral("NETWORK")),
             QCommandLineOption(QStringLiteral("idle"),
                                QStringLiteral("Close a client silent this long. Default: 60."),
                                QStringLiteral("S")),
             noCheckOption()},
        .run = runServe};
}
