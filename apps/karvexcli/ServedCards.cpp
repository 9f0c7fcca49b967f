/*
 * Turns the --cards, --listen and --allow option values into the card list, listen address and
 * allowed networks of a server, and opens the chosen cards. servedCards uses the listed cards if
 * any were given, otherwise it probes every card number and keeps those that answer.
 * openServedCards installs a per-card log prefix hook on the service before opening all cards at
 * once, and fails on the first card refused. parseListen and parseNetwork raise UsageError for
 * text they cannot read.
 */
#include "ServedCards.h"

#include "CardSession.h"
#include "Values.h"

#include <QHostAddress>

namespace {

// Splits every value on commas, trims each word and drops duplicates while keeping first-seen
// order, so "--cards 1,3 --cards 3,2" gives 1, 3, 2 and "1,,2" gives 1, 2.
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

} // namespace

QCommandLineOption servedCardsOption()
{
    return QCommandLineOption(
        QStringLiteral("cards"),
        QStringLiteral("The cards to serve, e.g. 1,3. Default: every card that answers."),
        QStringLiteral("LIST"));
}

QCommandLineOption listenOption(quint16 defaultPort)
{
    return QCommandLineOption(
        QStringLiteral("listen"),
        QStringLiteral("Address and port to listen on. Default: 127.0.0.1:%1.").arg(defaultPort),
        QStringLiteral("ADDRESS:PORT"));
}

std::optional<QList<int>> servedCards(Invocation &inv)
{
    QList<int> cards = parseCards(inv.options.values(QStringLiteral("cards")));
    // An option given but naming nothing, such as "--cards ,", is a usage error rather than a fall
    // back to probing.
    if (cards.isEmpty() && inv.options.isSet(QStringLiteral("cards")))
        throw UsageError{QStringLiteral("--cards names no card: give card numbers, such as 1,3")};
    if (!cards.isEmpty())
        return cards;
    QStringList held;
    // Probes cards 1 to CardCount; a card that does not answer but has a holder is named in the
    // error if nothing answers, otherwise logged as not served.
    for (int card = 1; card <= TKarvex::CardCount; ++card) {
        if (karvex::cardAnswers(card))
            cards.append(card);
        else if (const QString holder = holderOf(card); !holder.isEmpty())
            held.append(QStringLiteral("card %1 is held by %2").arg(card).arg(holder));
    }
    if (cards.isEmpty()) {
        stderrLine(inv.prefix() + QStringLiteral("no card answers") +
                   (held.isEmpty() ? QString() : QStringLiteral(": ") + held.join(u", ")));
        return std::nullopt;
    }
    for (const QString &line : std::as_const(held))
        logLine(inv.prefix() + line + QStringLiteral(": not served"));
    return cards;
}

bool openServedCards(Invocation &inv, karvex::CardService &service, const QList<int> &cards)
{
    // The hook stays stored in the service and captures inv by reference, so log lines written
    // while a card opens carry "card N: " after the invocation prefix.
    service.beforeOpening = [&inv](int card) {
        inv.services.setPrefix(inv.prefix() + QStringLiteral("card %1: ").arg(card));
    };
    // open yields the refused card and its error, or nothing when all opened.
    if (const auto refused = service.open(cards)) {
        stderrLine(inv.prefix() + QStringLiteral("card %1 could not be opened: %2")
                                      .arg(refused->first)
                                      .arg(refused->second.text()));
        return false;
    }
    return true;
}

Listen parseListen(const QString &text, quint16 example)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    QString host = colon >= 0 ? text.left(colon) : QStringLiteral("127.0.0.1");
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress address(host);
    if (address.isNull())
        throw UsageError{QStringLiteral("--listen '%1' is no address: give ADDRESS:PORT, such as "
                                        "127.0.0.1:%2 or [::1]:%2")
                             .arg(text)
                             .arg(example)};
    const QString port = colon >= 0 ? text.mid(colon + 1) : text;
    // Port 0 is accepted and lets the system choose a free port.
    return {address, quint16(parseWhole(port, QStringLiteral("--listen port"), 0, 65535))};
}

QPair<QHostAddress, int> parseNetwork(const QString &text)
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
    // parseSubnet returns a null address for text it cannot parse, which is turned into the usage
    // error.
    const QPair<QHostAddress, int> network = QHostAddress::parseSubnet(subnet);
    if (network.first.isNull())
        throw noNetwork;
    return network;
}
