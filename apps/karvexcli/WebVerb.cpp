// web: the cards in a browser until stopped, through the card service.
#include "CardSession.h"
#include "ModbusServer.h"
#include "ServedCards.h"
#include "Values.h"
#include "Verbs.h"
#include "WebServer.h"
#include "WebToken.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace {

// Used when --listen is absent, as --listen's default and as the port its usage error shows.
constexpr quint16 kDefaultPort = 8080;

// Returns empty only when the option is absent. A given but empty value, as in --token-file=,
// throws UsageError.
QString fileOption(const Invocation &inv, const char *name)
{
    const QString value = inv.options.value(QLatin1String(name));
    if (inv.options.isSet(QLatin1String(name)) && value.isEmpty())
        throw UsageError{QStringLiteral("--%1 names no file").arg(QLatin1String(name))};
    return value;
}

// The server's certificate (and the chain after it) and its key, both PEM.
QSslConfiguration tlsConfiguration(const QString &certFile, const QString &keyFile)
{
    // A missing TLS library is a Refusal, with status 1, rather than a usage error: the command
    // line itself was fine.
    if (!QSslSocket::supportsSsl())
        throw Refusal{QStringLiteral("TLS is not available: Qt finds no TLS library")};
    // Reads every PEM certificate in the file. The first is the server's own and the rest are its
    // chain.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certFile, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull())
        throw UsageError{QStringLiteral("--tls-cert '%1' holds no PEM certificate").arg(certFile)};
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError{
            QStringLiteral("cannot read --tls-key '%1': %2").arg(keyFile, file.errorString())};
    // At most 1 MiB of the key file is read.
    const QByteArray pem = file.read(1 << 20);
    QSslKey key;
    // Tries RSA, then EC, then opaque, and stops at the first that parses. No passphrase is given,
    // so an encrypted key stays null and is refused below.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Opaque}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        throw UsageError{QStringLiteral("--tls-key '%1' holds no PEM private key (RSA or EC, "
                                        "not encrypted)")
                             .arg(keyFile)};
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // VerifyNone: the server asks clients for no certificate. Protocols older than TLS 1.2 are
    // refused.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}

int runWeb(Invocation &inv)
{
    const QCommandLineParser &options = inv.options;
    const Listen listen = options.isSet(QStringLiteral("listen"))
                              ? parseListen(options.value(QStringLiteral("listen")), kDefaultPort)
                              : Listen{QHostAddress(QHostAddress::LocalHost), kDefaultPort};
    karvex::WebServer::Settings settings;
    settings.readOnly = options.isSet(QStringLiteral("read-only"));
    // Each --allow is parsed here, so a bad network is a usage error before any card is opened.
    // With no --allow the list stays empty.
    for (const QString &value : options.values(QStringLiteral("allow")))
        settings.allowed.append(parseNetwork(value));
    for (const QString &value : options.values(QStringLiteral("origin"))) {
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
            url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery())
            throw UsageError{
                QStringLiteral("--origin '%1' is no origin: give SCHEME://HOST[:PORT], "
                               "such as https://io.example.net")
                    .arg(value)};
        settings.origins.append(value);
    }

    const QString tokenFile = fileOption(inv, "token-file");
    const bool newToken = options.isSet(QStringLiteral("new-token"));
    // The token rules are checked in order: --new-token needs a file, and a token file contradicts
    // --read-only.
    if (newToken && tokenFile.isEmpty())
        throw UsageError{
            QStringLiteral("--new-token goes with --token-file, the file to keep it in")};
    if (!tokenFile.isEmpty() && settings.readOnly)
        throw UsageError{
            QStringLiteral("--token-file lets pages write; --read-only takes no writes")};
    if (!settings.readOnly && tokenFile.isEmpty() && !listen.address.isLoopback())
        throw UsageError{QStringLiteral("listening on %1 lets others than this machine write: give "
                                        "--token-file (--new-token makes one), or --read-only")
                             .arg(hostAndPort(listen.address, listen.port))};
    const QString certFile = fileOption(inv, "tls-cert");
    const QString keyFile = fileOption(inv, "tls-key");
    // Both or neither. TLS is built before the token step, so a bad certificate fails before
    // --new-token writes a file.
    if (certFile.isEmpty() != keyFile.isEmpty())
        throw UsageError{QStringLiteral("--tls-cert and --tls-key go together")};
    if (!certFile.isEmpty())
        settings.tls = tlsConfiguration(certFile, keyFile);

    if (!tokenFile.isEmpty()) {
        QString error;
        // An empty token means failure; error then holds the reason.
        settings.token = newToken ? karvex::writeNewToken(tokenFile, &error)
                                  : karvex::readTokenFile(tokenFile, &error);
        if (settings.token.isEmpty())
            throw UsageError{error};
        // Once, on standard output, for whoever made it; the log never has it.
        if (newToken)
            inv.out.print(QString::fromLatin1(settings.token),
                          {{QStringLiteral("token"), QString::fromLatin1(settings.token)},
                           {QStringLiteral("file"), tokenFile}});
    }
    // Without a token file, a token for this run alone: every other program and user on this
    // machine reaches the loopback port too, so a write still needs something only the person
    // who started the server was shown.
    const bool tokenForThisRun = !settings.readOnly && settings.token.isEmpty();
    if (tokenForThisRun)
        settings.token = karvex::newToken();

    // Only after every option has passed. nullopt means the message was already given.
    const std::optional<QList<int>> cards = servedCards(inv);
    if (!cards)
        return 1;
    // Read-only, the server only reads: it drives no line, not even to check a card.
    karvex::CardService service(
        settings.readOnly ? karvex::CardOpening::ReadOnly : openingFor(inv, true), inv.language);
    // Changes are looked for every millisecond, so that the page is a frame behind at most.
    service.setWatchInterval(1);
    // false after the first refusal was reported; no server is started then.
    if (!openServedCards(inv, service, *cards))
        return 1;

    // Copied into the log callback by value, so the callback does not depend on inv.
    const QString prefix = inv.prefix();
    {
        // Scoped so the server is destroyed before the "stopped" line. The service, declared
        // earlier, outlives it and closes the cards when the function returns.
        karvex::WebServer server(service, settings,
                                 [prefix](const QString &line) { logLine(prefix + line); });
        // A busy or unavailable address ends the run with status 1 after the cards were opened.
        if (!server.listen(listen.address, listen.port)) {
            stderrLine(prefix +
                       QStringLiteral("cannot listen on %1: %2")
                           .arg(hostAndPort(listen.address, listen.port), server.errorString()));
            return 1;
        }
        QStringList served;
        for (const int card : std::as_const(*cards))
            served.append(QString::number(card));
        // A wildcard listen address is shown as the loopback of its family, so the printed address
        // opens on this machine. Otherwise the server's bound address is shown.
        const QHostAddress shown = listen.address == QHostAddress::Any ? QHostAddress::LocalHost
                                   : listen.address == QHostAddress::AnyIPv6
                                       ? QHostAddress::LocalHostIPv6
                                       : server.address();
        QString host = shown.toString();
        // IPv6 hosts need brackets in a URL: ::1 becomes [::1].
        if (shown.protocol() == QAbstractSocket::IPv6Protocol)
            host = QLatin1Char('[') + host + QLatin1Char(']');
        const QString address = server.originOf(host) + QLatin1Char('/');
        logLine(prefix + QStringLiteral("listening on %1 for cards %2: %3")
                             .arg(address, served.join(QStringLiteral(", ")),
                                  settings.readOnly ? QStringLiteral("read-only")
                                  : tokenForThisRun
                                      ? QStringLiteral("writes need the token of this run, "
                                                       "given once on standard output")
                                      : QStringLiteral("writes need the token")));
        // The address with the token after '#', which no request carries: the page takes it
        // from there and out of the address at once. Given once, and never to the log.
        if (tokenForThisRun) {
            // The token follows '#' after the address's closing '/'. It goes only to standard
            // output, never to logLine.
            const QString withToken =
                address + QStringLiteral("#token=") + QString::fromLatin1(settings.token);
            inv.out.print(withToken,
                          {{QStringLiteral("address"), withToken},
                           {QStringLiteral("token"), QString::fromLatin1(settings.token)}});
        }
        // Serves until Ctrl+C, SIGTERM or SIGHUP.
        inv.stopper.runUntilStopped();
    }
    // Logged after the server is gone; the cards themselves close as the service leaves scope.
    logLine(prefix + QStringLiteral("stopped: closing the cards"));
    return 0;
}

} // namespace

// The row for web: no positional arguments, since minArguments and maxArguments keep their default
// of 0.
Verb webVerb()
{
    return {
        .name = "web",
        .summary = "Shows the cards in a browser, live, until stopped.",
        .description =
            "Open the address it prints. The page shows every served card: the 24 lines as LEDs "
            "by port (line 23 left), each port's direction, the latch, whether the card is "
            "plugged in, and the cards other programs hold; every change within a frame, through "
            "a WebSocket. Where writes are allowed it has a toggle per output line, a direction "
            "switch per port and a hex field for the word. Reading is open to every peer that "
            "--allow lets in; a write needs the token of --token-file, which the page asks for "
            "once (or takes from the address as #token=...). Writes come only over the "
            "WebSocket, whose Origin must be this server's own (or an --origin). Listening "
            "beyond the loopback addresses needs --token-file or --read-only; without a token "
            "file, a token for this run alone is made and its address (ending in #token=...) "
            "printed once on standard output. --new-token writes a new long random token "
            "to the file (readable by its owner only) and prints it once on standard output; the "
            "log never shows it. A peer that gives wrong tokens waits longer after each. TLS with "
            "--tls-cert and --tls-key (PEM). Opening checks each card unless --no-check or "
            "--read-only. Ctrl+C, SIGTERM or SIGHUP closes every card.",
        .example = "karvex web --listen 0.0.0.0:8080 --token-file ~/.karvex-token --new-token",
        .options =
            {listenOption(kDefaultPort), servedCardsOption(),
             QCommandLineOption(QStringLiteral("read-only"),
                                QStringLiteral("Take no write and drive nothing, not even to check "
                                               "a card.")),
             QCommandLineOption(QStringLiteral("token-file"),
                                QStringLiteral("Writes need the token in this file's first line "
                                               "(never on the command line)."),
                                QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("new-token"),
                                QStringLiteral("Write a new random token to --token-file and "
                                               "print it once.")),
             QCommandLineOption(QStringLiteral("allow"),
                                QStringLiteral("Only peers in this network (ADDRESS/BITS); may be "
                                               "given several times. Default: every peer."),
                                QStringLiteral("NETWORK")),
             QCommandLineOption(QStringLiteral("origin"),
                                QStringLiteral("Also take pages from this origin (a name the "
                                               "server is reached by), e.g. "
                                               "https://io.example.net."),
                                QStringLiteral("ORIGIN")),
             QCommandLineOption(QStringLiteral("tls-cert"),
                                QStringLiteral("Speak HTTPS with this certificate (PEM), with "
                                               "--tls-key."),
                                QStringLiteral("FILE")),
             QCommandLineOption(QStringLiteral("tls-key"),
                                QStringLiteral("The certificate's private key (PEM)."),
                                QStringLiteral("FILE")),
             noCheckOption()},
        .run = runWeb};
}
