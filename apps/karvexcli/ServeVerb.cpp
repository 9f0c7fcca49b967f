// serve: the cards as a Modbus TCP I/O module until stopped.
#include "CardService.h"
#include "CardSession.h"
#include "ModbusServer.h"
#include "ServedCards.h"
#include "Values.h"
#include "Verbs.h"

#include <memory>
#include <optional>
#include <vector>

namespace {

// Used only when --listen is not given; with --listen it appears only as the example port in the
// error message.
constexpr quint16 kDefaultPort = 1502; // 502 would need root

using karvex::CardService;

// A card as a unit of the server, through the card service, which keeps the rules: the server
// asks, the service answers "unavailable" for a card that is gone until it has it again.
class CardUnit : public ModbusUnit
{
public:
    // The unit holds the service by reference and no card state of its own; runServe declares the
    // service before the units and the server, so it is destroyed after both.
    CardUnit(CardService &service, int card) : m_service(service), m_card(card) {}

    // Asked afresh each time, so a pulled card turns unreachable as soon as the service marks it
    // gone.
    bool reachable() override { return m_service.available(m_card); }
    void recover() override { m_service.recover(m_card); }
    std::optional<quint32> readLines() override { return m_service.readLines(m_card); }
    // Only a Done result counts as written; every other result of the service reaches the server
    // as false.
    bool writeLatch(quint32 word) override
    {
        return m_service.writeWord(m_card, word) == CardService::Result::Done;
    }
    // latch and outputPorts come from the state the service keeps, not from a read of the card.
    quint32 latch() const override { return m_service.state(m_card).latch; }
    quint32 outputPorts() const override { return m_service.state(m_card).outputPorts; }
    bool setOutputPorts(quint32 mask) override
    {
        return m_service.setOutputPorts(m_card, mask) == CardService::Result::Done;
    }

private:
    CardService &m_service;
    int m_card;
};

// What the log says of a card that comes and goes while it is served.
void logComings(CardService &service, const QString &prefix)
{
    // QString::arg replaces every %1, so "card 3 is gone ... unit 3 answers" names the card twice
    // from one number.
    const auto log = [prefix](const QString &text, int card) { logLine(prefix + text.arg(card)); };
    QObject::connect(&service, &CardService::pulled, [log](int card) {
        log(QStringLiteral("card %1 is gone (pulled, or its handle lost): unit %1 answers "
                           "exception 4 until the card is back"),
            card);
    });
    // The message follows the opening mode chosen for the whole service. The service captured by
    // reference is the sender, and Qt drops the connection when it is destroyed.
    QObject::connect(&service, &CardService::back, [log, &service](int card) {
        log(service.opening() == karvex::CardOpening::Checked
                ? QStringLiteral("card %1 is back and opened again: its ports are inputs and "
                                 "every line is latched high")
                : QStringLiteral("card %1 is back and opened again without the check: its "
                                 "ports are taken to be inputs, nothing driven"),
            card);
    });
    QObject::connect(&service, &CardService::reopenFailed, [log](int card) {
        log(QStringLiteral("card %1 is back but could not be opened: unit %1 answers exception "
                           "4 until the card is plugged in again"),
            card);
    });
}

// Reads the options, picks the cards, opens them all, then serves them until a stop request and
// returns 0; any failure before listening returns 1.
int runServe(Invocation &inv)
{
    const QCommandLineParser &options = inv.options;
    // Without --listen the server listens on localhost only, port 1502.
    const Listen listen = options.isSet(QStringLiteral("listen"))
                              ? parseListen(options.value(QStringLiteral("listen")), kDefaultPort)
                              : Listen{QHostAddress(QHostAddress::LocalHost), kDefaultPort};
    ModbusServer::Settings settings;
    settings.readOnly = options.isSet(QStringLiteral("read-only"));
    for (const QString &value : options.values(QStringLiteral("allow")))
        settings.allowed.append(parseNetwork(value));
    if (options.isSet(QStringLiteral("idle"))) {
        // parseDurationMs gives milliseconds; a value of "0" ends up 0 and is refused below.
        settings.idleMs =
            int(parseDurationMs(options.value(QStringLiteral("idle")), QStringLiteral("--idle")));
        if (settings.idleMs <= 0)
            throw UsageError{QStringLiteral("--idle must be more than 0 seconds")};
    }
    // No value means no card answers and the reason is already printed.
    const std::optional<QList<int>> served = servedCards(inv);
    if (!served)
        return 1;
    const QList<int> &cards = *served;
    // Read-only, the server only reads: it drives no line, not even to check a card.
    const karvex::CardOpening opening =
        settings.readOnly ? karvex::CardOpening::ReadOnly : openingFor(inv, true);
    CardService service(opening, inv.language);
    // Opening fails as a whole if any one card is refused.
    if (!openServedCards(inv, service, cards))
        return 1;
    logComings(service, inv.prefix());
    // unique_ptr keeps each unit at a fixed address while the vector grows, since the server is
    // handed raw pointers.
    std::vector<std::unique_ptr<CardUnit>> units;
    for (const int card : std::as_const(cards))
        units.push_back(std::make_unique<CardUnit>(service, card));
    {
        const QString prefix = inv.prefix();
        // The server lives in this inner block so that it is gone before the stopped line is
        // logged and before the units and the service it points to are destroyed.
        ModbusServer server(settings, [prefix](const QString &line) { logLine(prefix + line); });
        // units and cards are filled in the same order, so index i pairs each unit with its card
        // number as unit id.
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
        // The address printed is the one the server reports, which shows the chosen port when port
        // 0 was asked.
        logLine(prefix + QStringLiteral("listening on %1, unit id = card: %2%3")
                             .arg(hostAndPort(server.address(), server.port()),
                                  served.join(QStringLiteral(", ")),
                                  settings.readOnly ? QStringLiteral(", read-only") : QString()));
        // Blocks in the event loop until Ctrl+C or SIGTERM.
        inv.stopper.runUntilStopped();
    }
    logLine(inv.prefix() + QStringLiteral("stopped: closing the cards"));
    return 0;
}

} // namespace

// Takes no positional arguments; runServe does the work.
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
            "by driving all 24 lines high for a moment, unless --no-check or --read-only. Without "
            "the check, ports that the simulated bench knows another program left driving stay "
            "outputs with their latch; every other port (on the vendor's library, which cannot "
            "tell, every port) is taken to be an input, its latch to be the lines as they read, "
            "driven only once a client makes the port an output. Listens on "
            "127.0.0.1:1502 unless --listen says otherwise (port 0: a free one; [::] takes IPv4 "
            "clients too); the address is printed on standard error, as is every connection and "
            "refusal, never any data. At most 16 clients at once; an idle client is closed after "
            "--idle seconds; a malformed frame closes its connection. Ctrl+C or SIGTERM stops and "
            "closes every card.",
        .example = "karvex serve --listen 0.0.0.0:1502 --allow 192.168.1.0/24 --cards 1,2",
        .options = {listenOption(kDefaultPort), servedCardsOption(),
                    QCommandLineOption(
                        QStringLiteral("read-only"),
                        QStringLiteral("Refuse every write (exception 1) and drive nothing, "
                                       "not even to check a card.")),
                    QCommandLineOption(
                        QStringLiteral("allow"),
                        QStringLiteral("Only clients in this network (ADDRESS/BITS); may be "
                                       "given several times. Default: every client."),
                        QStringLiteral("NETWORK")),
                    QCommandLineOption(
                        QStringLiteral("idle"),
                        QStringLiteral("Close a client silent this long. Default: 60."),
                        QStringLiteral("S")),
                    noCheckOption()},
        .run = runServe};
}
