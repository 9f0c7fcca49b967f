/*
 * Serves a fixed set of page files over HTTP or HTTPS and keeps connected pages up to date on the
 * cards over a WebSocket, taking writes from them. Every TCP connection first passes the Gate,
 * whose admit checks the peer's network, enforces per-peer and total limits by evicting the
 * longest-idle plain connection, and starts TLS when configured. take then hooks beforeParser so
 * that request bytes are counted before the HTTP server parses them. answer serves files or lets
 * an upgrade through, and takeWebSockets turns each upgraded connection into a Client. Card
 * signals mark cards dirty for each client and flush sends their latest state, while sweep times
 * out slow requests, idle connections and silent pages.
 */
#include "WebServer.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

namespace karvex {

namespace {

// The page's files, the only paths served. Any other path, however it is spelt or encoded, is
// not found: nothing is looked up by a name a peer sends.
struct PageFile
{
    // Compared byte for byte with the request's fully encoded path, so a percent-encoded spelling
    // of a listed path matches nothing.
    const char *path;
    // A Qt resource path, read whole on each request.
    const char *resource;
    const char *type;
};
// "/" and "/index.html" give the same page.
const PageFile kPageFiles[] = {
    {"/", ":/karvex-web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/karvex-web/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/karvex-web/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/karvex-web/style.css", "text/css; charset=utf-8"},
    {"/icon.svg", ":/karvex-web/icon.svg", "image/svg+xml"},
};

constexpr qint64 kMessageMax = 4096;        // the longest message a page sends
constexpr qint64 kPauseUnsentBytes = 65536; // past this, a peer's states wait for it to read
// Lines logged per second of nowMs before further lines are only counted.
constexpr int kLogLinesPerSecond = 10;

qint64 nowMs()
{
    // Milliseconds since the first call; the values are only compared with one another.
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

QString peerName(const QHostAddress &address, quint16 port)
{
    QString host = address.toString();
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

QHostAddress plain(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    // An IPv4-mapped IPv6 address becomes plain IPv4, so a peer compares and matches subnets the
    // same however a dual-stack socket reports it.
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

// Each accepted connection, before the HTTP server sees it: the peer's address checked, room
// made, TLS spoken when asked, and then handed on.
class WebServer::Gate : public QTcpServer
{
public:
    explicit Gate(WebServer &server) : m_server(server) {}
    void handOn(QTcpSocket *socket)
    {
        // Queues the socket for the HTTP server, which is bound to this gate and takes sockets
        // from its pending list.
        addPendingConnection(socket);
        // An encrypted connection comes after the accept's own signal has gone.
        emit newConnection();
    }

protected:
    // Nothing is queued here: admit decides, and only take hands a socket on, after TLS when there
    // is TLS.
    void incomingConnection(qintptr descriptor) override { m_server.admit(descriptor); }

private:
    WebServer &m_server;
};

class WebServer::Http : public QAbstractHttpServer
{
public:
    explicit Http(WebServer &server) : m_server(server) {}
    // Gives WebServer a responder built by the HTTP server's protected makeResponder.
    static QHttpServerResponder responderFor(const QHttpServerRequest &request, QTcpSocket *socket)
    {
        return makeResponder(request, socket);
    }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        // answer returns false only for a refused upgrade, which sends the HTTP server on to
        // missingHandler.
        return m_server.answer(request, socket);
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *socket) override;

private:
    WebServer &m_server;
};

// What the gate keeps of each connection until it closes.
struct WebServer::Connection
{
    // Turns null once the socket is deleted; such entries are erased by admit and sweep.
    QPointer<QTcpSocket> socket;
    QHostAddress peer;
    quint16 peerPort = 0;
    // The last time bytes came or a request was answered, for the idle timeout.
    qint64 lastActiveMs = 0;
    qint64 requestStartMs = -1; // -1: between requests
    // Bytes of the current request so far, held against maxRequestBytes.
    qint64 requestBytes = 0;
    bool upgraded = false; // a WebSocket now, kept alive by its pings
    // Set once the server has begun closing it, so that makeRoom does not choose it again, sweep
    // skips it and missingHandler adds no answer.
    bool closing = false;
};

void WebServer::Http::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    // A refused upgrade has had its answer already.
    if (const Connection *c = m_server.connectionOf(socket); !c || !c->closing)
        m_server.refuseRequest(socket, 404, "Not Found");
}

// A page connected over the WebSocket.
struct WebServer::Client
{
    QPointer<QWebSocket> socket;
    QHostAddress peer;
    QString name;
    // Set by authenticate; write looks at it only when a token is configured.
    bool mayWrite = false;
    // Set on disconnect; the entry itself is erased later, from the event loop.
    bool gone = false;
    // Set by flush when too much is unsent, cleared once the socket has drained below half of
    // kPauseUnsentBytes.
    bool waitingForReader = false;
    QList<int> dirty; // cards whose state the page has not had yet
    // The last message or pong, for sweep's ping and drop.
    qint64 lastHeardMs = 0;
};

WebServer::WebServer(CardService &cards, const Settings &settings,
                     std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), m_cards(cards), m_settings(settings), m_gate(new Gate(*this)),
      m_http(new Http(*this)), m_sweep(new QTimer(this)), m_flush(new QTimer(this)),
      m_othersWatch(new QTimer(this))
{
    // Lines to the log are rationed, so that a flood of refusals cannot flood the log.
    m_log = [log, this, budget = kLogLinesPerSecond,
             second = qint64(-1)](const QString &line) mutable {
        // A new second restores the budget and reports how many lines the last one dropped: 15
        // lines in one second log 10, and the first line of a later second first reports 5 left
        // out.
        if (nowMs() / 1000 != second) {
            second = nowMs() / 1000;
            budget = kLogLinesPerSecond;
            if (m_refusedUntold > 0)
                log(QStringLiteral("%1 more lines left out").arg(m_refusedUntold));
            m_refusedUntold = 0;
        }
        // The budget may go below zero; it is restored at the next second.
        if (budget-- > 0)
            log(line);
        else
            ++m_refusedUntold;
    };
    // The HTTP server warns of each peer's mistakes, unrationed, on standard error: a peer could
    // fill the log. What a peer did is told by our own log instead.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver*.warning=false"));
    // Bounds the queue of sockets waiting for the HTTP server, not the number of connections,
    // which admit checks.
    m_gate->setMaxPendingConnections(m_settings.maxConnections);
    // Out of descriptors, the TCP server stops accepting for good; it is told to go on once
    // connections have had time to leave.
    connect(m_gate, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        m_log(QStringLiteral("cannot accept a connection (%1): trying again shortly")
                  .arg(m_gate->errorString()));
        QTimer::singleShot(200, m_gate, &QTcpServer::resumeAccepting);
    });
    connect(m_http, &QAbstractHttpServer::newWebSocketConnection, this, &WebServer::takeWebSockets);
    m_flush->setSingleShot(true);
    // A single shot of zero: the cardChanged calls of one pass of the event loop are merged into
    // one flush.
    m_flush->setInterval(0);
    connect(m_flush, &QTimer::timeout, this, &WebServer::flush);
    connect(m_sweep, &QTimer::timeout, this, &WebServer::sweep);
    // Sweeps at a quarter of the shortest timeout, kept within 50 to 1000 ms: with requestMs 2000
    // it runs every 500 ms, and with every timeout at 8000 or more, every 1000 ms.
    m_sweep->start(std::clamp(
        std::min({m_settings.requestMs, m_settings.idleMs, m_settings.pingMs}) / 4, 50, 1000));
    connect(m_othersWatch, &QTimer::timeout, this, &WebServer::refreshOthers);
    m_othersWatch->start(2000);
    // Called once at once so that the first hello already lists the other holders.
    refreshOthers();

    // Every kind of card change takes the same path: the card is marked dirty for every page.
    connect(&m_cards, &CardService::linesChanged, this, [this](int card) { cardChanged(card); });
    connect(&m_cards, &CardService::latchChanged, this, [this](int card) { cardChanged(card); });
    connect(&m_cards, &CardService::directionsChanged, this,
            [this](int card) { cardChanged(card); });
    connect(&m_cards, &CardService::pulled, this, [this](int card) { cardChanged(card); });
    connect(&m_cards, &CardService::back, this, [this](int card) { cardChanged(card); });
    connect(&m_cards, &CardService::reopenFailed, this, [this](int card) { cardChanged(card); });
}

WebServer::~WebServer()
{
    // Nothing of ours runs while the sockets go.
    for (const auto &client : m_clients)
        if (client->socket) {
            client->socket->disconnect(this);
            client->socket->abort();
        }
    for (const auto &connection : m_connections)
        if (connection->socket) {
            connection->socket->disconnect(this);
            connection->socket->abort();
        }
    delete m_http; // and the gate with it
}

// Binds the HTTP server only after the gate listens, then gathers m_ownOrigins, the origins a page
// served by this server can send.
bool WebServer::listen(const QHostAddress &address, quint16 port)
{
    if (!m_gate->listen(address, port))
        return false;
    m_http->bind(m_gate);
    const QString scheme = m_settings.tls ? QStringLiteral("https") : QStringLiteral("http");
    const quint16 bound = m_gate->serverPort();
    QStringList hosts;
    const bool any = address == QHostAddress::Any || address == QHostAddress::AnyIPv6 ||
                     address == QHostAddress::AnyIPv4;
    // A wildcard or loopback address adds the loopback names; a wildcard adds every interface's
    // address and the host's own names as well.
    if (any || address.isLoopback())
        hosts << QStringLiteral("localhost") << QStringLiteral("127.0.0.1")
              << QStringLiteral("[::1]");
    QList<QHostAddress> addresses{address};
    if (any) {
        addresses = QNetworkInterface::allAddresses();
        hosts << QHostInfo::localHostName().toLower();
        if (!QHostInfo::localDomainName().isEmpty())
            hosts << (QHostInfo::localHostName() + QLatin1Char('.') + QHostInfo::localDomainName())
                         .toLower();
    }
    for (const QHostAddress &a : std::as_const(addresses)) {
        // On a wildcard, IPv6 addresses with a scope id are left out; one asked for by name goes
        // in with its scope stripped.
        if (a.isNull() ||
            (any && a.protocol() == QAbstractSocket::IPv6Protocol && !a.scopeId().isEmpty()))
            continue;
        const QHostAddress p = plain(a);
        QHostAddress bare = p;
        bare.setScopeId(QString());
        hosts << (p.protocol() == QAbstractSocket::IPv6Protocol
                      ? QLatin1Char('[') + bare.toString() + QLatin1Char(']')
                      : p.toString());
    }
    hosts.removeDuplicates();
    for (const QString &host : std::as_const(hosts)) {
        m_ownOrigins << QStringLiteral("%1://%2:%3").arg(scheme, host).arg(bound);
        if (bound == (m_settings.tls ? 443 : 80))
            m_ownOrigins << QStringLiteral("%1://%2").arg(scheme, host);
    }
    return true;
}

QString WebServer::errorString() const
{
    return m_gate->errorString();
}

QHostAddress WebServer::address() const
{
    return m_gate->serverAddress();
}

quint16 WebServer::port() const
{
    return m_gate->serverPort();
}

QString WebServer::originOf(const QString &host) const
{
    // Uses the bound port, so listening on port 0 still gives the real one.
    return QStringLiteral("%1://%2:%3")
        .arg(m_settings.tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port());
}

bool WebServer::allowed(const QHostAddress &peer) const
{
    // No --allow network means every peer is allowed; otherwise the peer, made plain, must lie in
    // one of the subnets.
    if (m_settings.allowed.isEmpty())
        return true;
    const QHostAddress address = plain(peer);
    return std::any_of(m_settings.allowed.cbegin(), m_settings.allowed.cend(),
                       [&](const QPair<QHostAddress, int> &net) {
                           return address.isInSubnet(net.first, net.second);
                       });
}

int WebServer::connectionsFrom(const QHostAddress &peer) const
{
    // Counts only connections whose socket is still there, from exactly this plain address.
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(),
                             [&](const auto &c) { return c->socket && c->peer == peer; }));
}

// Room for one more connection, from peer (or from anyone when peer is null): the connection
// idle longest that is no WebSocket goes. A page's WebSocket is never closed for a newcomer.
bool WebServer::makeRoom(const QHostAddress *peer)
{
    Connection *oldest = nullptr;
    // Only plain HTTP connections not already closing are candidates; with peer given, only that
    // peer's.
    for (const auto &c : m_connections)
        if (c->socket && !c->upgraded && !c->closing && (!peer || c->peer == *peer) &&
            (!oldest || c->lastActiveMs < oldest->lastActiveMs))
            oldest = c.get();
    if (!oldest)
        return false;
    // Marked closing first so that it is not chosen twice; abort frees its descriptor at once.
    oldest->closing = true;
    oldest->socket->abort();
    return true;
}

void WebServer::admit(qintptr descriptor)
{
    // Parented to the gate, so a socket left over goes with it.
    auto *socket = m_settings.tls ? new QSslSocket(m_gate) : new QTcpSocket(m_gate);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress peer = plain(socket->peerAddress());
    const QString name = peerName(peer, socket->peerPort());
    // Closed connections are counted only once they are gone.
    std::erase_if(m_connections, [](const auto &c) { return !c->socket; });
    QString refusal;
    // The per-peer limit is checked first and evicts from that peer only, so one peer cannot push
    // out others; only then is the total checked, evicting from anyone.
    if (!allowed(peer))
        refusal = QStringLiteral("not in an --allow network");
    else if (connectionsFrom(peer) >= m_settings.maxPerPeer && !makeRoom(&peer))
        refusal = QStringLiteral("too many connections from it");
    else if (int(m_connections.size()) >= m_settings.maxConnections && !makeRoom(nullptr))
        refusal = QStringLiteral("too many connections");
    if (!refusal.isEmpty()) {
        m_log(QStringLiteral("refused %1: %2").arg(name, refusal));
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->peer = peer;
    connection->peerPort = socket->peerPort();
    connection->lastActiveMs = nowMs();
    // The handshake, or the first request, must come in time.
    connection->requestStartMs = nowMs();
    m_connections.push_back(std::move(connection));
    // What is read is bounded before any of it is parsed: past this the socket stops reading
    // and the peer waits, until its time is up.
    socket->setReadBufferSize(m_settings.maxRequestBytes + 1024);
    // A TLS socket is handed on only once encrypted; a handshake error aborts it, and one that
    // disconnects unencrypted deletes itself.
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        tls->setSslConfiguration(*m_settings.tls);
        connect(tls, &QSslSocket::encrypted, this, [this, tls] { take(tls); });
        connect(tls, &QSslSocket::sslErrors, tls, [tls] { tls->abort(); });
        connect(tls, &QAbstractSocket::disconnected, tls, [tls] {
            if (!tls->isEncrypted())
                tls->deleteLater();
        });
        tls->startServerEncryption();
        return;
    }
    take(socket);
}

void WebServer::take(QTcpSocket *socket)
{
    // Before the HTTP server's own: the bytes are counted before they are parsed.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { beforeParser(socket); });
    m_gate->handOn(socket);
    // Bytes already buffered would otherwise wait for more to arrive; a queued readyRead lets
    // beforeParser and the parser see them.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(socket, &QIODevice::readyRead, Qt::QueuedConnection);
}

WebServer::Connection *WebServer::connectionOf(QTcpSocket *socket)
{
    // A linear search; null for a socket no longer listed.
    for (const auto &c : m_connections)
        if (c->socket == socket)
            return c.get();
    return nullptr;
}

void WebServer::beforeParser(QTcpSocket *socket)
{
    Connection *c = connectionOf(socket);
    // An upgraded connection carries WebSocket frames, bounded by the WebSocket's own limits
    // instead.
    if (!c || c->upgraded)
        return;
    c->lastActiveMs = nowMs();
    // The first bytes after an answer start a new request and its timer.
    if (c->requestStartMs < 0) {
        c->requestStartMs = nowMs();
        c->requestBytes = 0;
    }
    // The parser reads all there is on each signal, so what is there now came since the last.
    c->requestBytes += socket->bytesAvailable();
    // With maxRequestBytes 8192, a request that arrives as 5000 and then 4000 bytes is refused at
    // 9000, before the parser has gathered it.
    if (c->requestBytes > m_settings.maxRequestBytes) {
        // The parser does not get this: no request of that size is ever gathered.
        disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
        m_log(QStringLiteral("refused %1: a request longer than %2 bytes")
                  .arg(peerName(c->peer, c->peerPort))
                  .arg(m_settings.maxRequestBytes));
        refuseRequest(socket, 431, "Request Header Fields Too Large");
    }
}

void WebServer::refuseRequest(QTcpSocket *socket, int status, const char *reason)
{
    // "404 Not Found" is 13 bytes, so Content-Length is 14 with its newline.
    const QByteArray text = QByteArray::number(status) + ' ' + reason;
    socket->write("HTTP/1.1 " + text +
                  "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(text.size() + 1) + "\r\n\r\n" + text + '\n');
    if (Connection *c = connectionOf(socket))
        c->closing = true;
    // disconnectFromHost lets the written answer go out before the connection closes.
    socket->disconnectFromHost();
}

bool WebServer::answer(const QHttpServerRequest &request, QTcpSocket *socket)
{
    Connection *c = connectionOf(socket);
    if (c) {
        // The request came whole: its timer stops and the idle clock starts again.
        c->requestStartMs = -1;
        c->requestBytes = 0;
        c->lastActiveMs = nowMs();
    }
    // An upgrade to the WebSocket goes ahead when it is taken here, without an answer: the
    // WebSocket server answers it. One from another site's page is refused before it is one.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        // Only a GET with an allowed or absent Origin goes on; returning true with no answer
        // leaves the upgrade to the WebSocket side.
        if (request.method() == QHttpServerRequest::Method::Get &&
            originAllowed(QString::fromUtf8(request.value("origin"))))
            return true;
        m_log(QStringLiteral("refused %1: a page from %2, not this server's")
                  .arg(peerName(c ? c->peer : QHostAddress(), c ? c->peerPort : 0),
                       QString::fromUtf8(request.value("origin"))));
        refuseRequest(socket, 403, "Forbidden");
        // The connection is marked closing, so missingHandler adds nothing to the 403.
        return false;
    }
    if (request.method() != QHttpServerRequest::Method::Get) {
        refuseRequest(socket, 405, "Method Not Allowed");
        // The refusal is the answer, so the request counts as handled.
        return true;
    }
    if (!request.body().isEmpty()) {
        refuseRequest(socket, 413, "Content Too Large");
        return true;
    }
    // Fully encoded, so an encoded spelling of a listed path does not match it.
    const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
    const auto file = std::find_if(std::begin(kPageFiles), std::end(kPageFiles),
                                   [&](const PageFile &f) { return path == f.path; });
    if (file == std::end(kPageFiles)) {
        refuseRequest(socket, 404, "Not Found");
        return true;
    }
    QFile resource(QLatin1String(file->resource));
    if (!resource.open(QIODevice::ReadOnly)) {
        // Opening fails only when the resource is not built in.
        refuseRequest(socket, 500, "Internal Server Error");
        return true;
    }
    QHttpServerResponder responder = Http::responderFor(request, socket);
    // no-cache makes the browser ask again; the policy lets the page load and connect only to its
    // own origin, and lets no one frame it.
    responder.write(resource.readAll(),
                    {{"Content-Type", file->type},
                     {"Cache-Control", "no-cache"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"X-Frame-Options", "DENY"},
                     {"Referrer-Policy", "no-referrer"},
                     {"Content-Security-Policy",
                      "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                      "frame-ancestors 'none'; form-action 'none'; base-uri 'none'"}});
    return true;
}

bool WebServer::originAllowed(const QString &origin) const
{
    // A program that is no browser sends no Origin, and no browser's page can send a request
    // without one: what it may do is still bounded by the token.
    if (origin.isEmpty())
        return true;
    // Compared lower-cased and whole, port included, with this server's own origins and the
    // configured ones.
    const QString asked = origin.toLower();
    return m_ownOrigins.contains(asked) ||
           std::any_of(m_settings.origins.cbegin(), m_settings.origins.cend(),
                       [&](const QString &o) { return o.toLower() == asked; });
}

void WebServer::takeWebSockets()
{
    while (m_http->hasPendingWebSocketConnections()) {
        QWebSocket *socket = m_http->nextPendingWebSocketConnection().release();
        if (!socket)
            break;
        const QHostAddress peer = plain(socket->peerAddress());
        const QString name = peerName(peer, socket->peerPort());
        // The TCP connection it came on is found by address and port and marked upgraded, so
        // sweep's timeouts stop applying and makeRoom never evicts it.
        for (const auto &c : m_connections)
            if (c->socket && c->peer == peer && c->peerPort == socket->peerPort())
                c->upgraded = true;
        // Once deleted, the socket turns the Client's QPointer null.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        if (!originAllowed(socket->origin())) {
            // Nothing of the cards is told to, nor taken from, a page of another site.
            m_log(QStringLiteral("refused %1: a page from %2, not this server's")
                      .arg(name, socket->origin()));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                          QStringLiteral("origin not allowed"));
            // A peer that does not answer the close is cut after 1 s.
            QTimer::singleShot(1000, socket, &QWebSocket::abort);
            continue;
        }
        socket->setMaxAllowedIncomingFrameSize(kMessageMax);
        socket->setMaxAllowedIncomingMessageSize(kMessageMax);
        auto client = std::make_unique<Client>();
        // The handlers below hold this pointer; its entry in m_clients is erased only by the
        // queued erase after disconnected.
        Client *raw = client.get();
        client->socket = socket;
        client->peer = peer;
        client->name = name;
        client->lastHeardMs = nowMs();
        m_clients.push_back(std::move(client));
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString &text) { onMessage(raw, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, raw] { drop(raw, QStringLiteral("binary messages are not taken")); });
        connect(socket, &QWebSocket::pong, this, [raw] { raw->lastHeardMs = nowMs(); });
        // Writing resumes only once less than half of kPauseUnsentBytes is unsent, so a slow page
        // is not paused and resumed at every frame.
        connect(socket, &QWebSocket::bytesWritten, this, [this, raw] {
            if (raw->waitingForReader && raw->socket &&
                raw->socket->bytesToWrite() < kPauseUnsentBytes / 2) {
                raw->waitingForReader = false;
                m_flush->start();
            }
        });
        connect(socket, &QWebSocket::disconnected, this, [this, raw] {
            m_log(QStringLiteral("page %1 left").arg(raw->name));
            // Gone now, forgotten later: this may run inside a loop over the pages.
            raw->gone = true;
            QMetaObject::invokeMethod(
                this, [this] { std::erase_if(m_clients, [](const auto &c) { return c->gone; }); },
                Qt::QueuedConnection);
        });
        m_log(QStringLiteral("page %1 connected").arg(name));
        // A new page gets hello and then every served card's state at once, outside the dirty
        // lists.
        reply(raw, hello());
        for (const int card : m_cards.cards())
            reply(raw, cardState(card));
    }
}

QJsonObject WebServer::hello() const
{
    QJsonArray cards;
    for (const int card : m_cards.cards())
        cards.append(card);
    QJsonArray others;
    // Cards served elsewhere, as refreshOthers last saw them.
    for (const auto &[card, holder] : m_others)
        others.append(
            QJsonObject{{QStringLiteral("card"), card}, {QStringLiteral("holder"), holder}});
    return {{QStringLiteral("type"), QStringLiteral("hello")},
            {QStringLiteral("readOnly"), m_settings.readOnly},
            {QStringLiteral("token"), !m_settings.token.isEmpty()},
            {QStringLiteral("cards"), cards},
            {QStringLiteral("others"), others}};
}

QJsonObject WebServer::cardState(int card) const
{
    const CardService::State state = m_cards.state(card);
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("card")},
                       {QStringLiteral("card"), card},
                       {QStringLiteral("available"), state.available},
                       {QStringLiteral("lines"), qint64(state.lines)},
                       {QStringLiteral("latch"), qint64(state.latch)},
                       {QStringLiteral("outputs"), qint64(state.outputPorts)}};
    // A holder is named only for an unavailable card, and only when holderOf names one.
    if (!state.available) {
        const QString holder = holderOf(card);
        if (!holder.isEmpty())
            object.insert(QStringLiteral("holder"), holder);
    }
    return object;
}

void WebServer::reply(Client *client, const QJsonObject &object)
{
    if (!client->socket || client->gone)
        return;
    client->socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    // A page whose unsent bytes pass maxUnsentBytes is dropped after this message has been queued.
    if (client->socket->bytesToWrite() > m_settings.maxUnsentBytes)
        drop(client, QStringLiteral("it does not read what it is sent"));
}

void WebServer::drop(Client *client, const QString &why)
{
    if (!client->socket || client->gone)
        return;
    m_log(QStringLiteral("closed page %1: %2").arg(client->name, why));
    // Its disconnected handler then marks the client gone and logs it.
    client->socket->abort();
}

void WebServer::cardChanged(int card)
{
    // Each card is listed once per page however often it changes before flush: three changes to
    // card 2 send one state.
    for (const auto &client : m_clients)
        if (!client->dirty.contains(card))
            client->dirty.append(card);
    m_flush->start();
}

// Each page gets the latest state of each card that changed, once, however often it changed
// since: a page that reads slowly is sent less often, never a growing queue.
void WebServer::flush()
{
    for (size_t i = 0; i < m_clients.size(); ++i) {
        Client *client = m_clients[i].get();
        if (!client->socket || client->gone || client->dirty.isEmpty() || client->waitingForReader)
            continue;
        // Past kPauseUnsentBytes the page's dirty cards wait, and the bytesWritten handler starts
        // the flush again once it has read.
        if (client->socket->bytesToWrite() > kPauseUnsentBytes) {
            client->waitingForReader = true;
            continue;
        }
        // Taken before sending, so cards that change while sending are listed anew.
        const QList<int> cards = std::exchange(client->dirty, {});
        for (const int card : cards)
            reply(client, cardState(card));
    }
}

void WebServer::onMessage(Client *client, const QString &text)
{
    // Any message counts as hearing from the page, valid or not.
    client->lastHeardMs = nowMs();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        reply(client, {{QStringLiteral("type"), QStringLiteral("result")},
                       {QStringLiteral("ok"), false},
                       {QStringLiteral("text"), QStringLiteral("not a JSON object")}});
        return;
    }
    const QJsonObject request = document.object();
    // Only auth is handled apart; every other op, unknown ones included, goes to write, which
    // refuses what it does not know.
    if (request.value(QStringLiteral("op")).toString() == u"auth")
        authenticate(client, request);
    else
        write(client, request);
}

void WebServer::authenticate(Client *client, const QJsonObject &request)
{
    QJsonObject answer{{QStringLiteral("type"), QStringLiteral("auth")}};
    // Asked before the branches, so a peer made to wait is told the time left, rounded up to whole
    // seconds: 1500 ms gives 2 s.
    const qint64 wait = m_guard.waitMs(client->peer);
    bool ok = false;
    if (m_settings.readOnly) {
        answer.insert(QStringLiteral("text"), QStringLiteral("the server is read-only"));
    } else if (m_settings.token.isEmpty()) {
        // With no token configured every page may write.
        ok = true;
    } else if (wait > 0) {
        // Not even looked at: a guess made while waiting tells nothing, right or wrong.
        answer.insert(
            QStringLiteral("text"),
            QStringLiteral("too many wrong tokens: try again in %1 s").arg((wait + 999) / 1000));
    } else if (sameToken(request.value(QStringLiteral("token")).toString().toUtf8(),
                         m_settings.token)) {
        ok = true;
        m_guard.succeeded(client->peer);
        m_log(QStringLiteral("page %1 may write").arg(client->name));
    } else {
        m_guard.missed(client->peer);
        m_log(QStringLiteral("page %1 gave a wrong token").arg(client->name));
        answer.insert(QStringLiteral("text"), QStringLiteral("wrong token"));
    }
    // A failed attempt also takes away a right given before.
    client->mayWrite = ok;
    answer.insert(QStringLiteral("ok"), ok);
    reply(client, answer);
}

void WebServer::write(Client *client, const QJsonObject &request)
{
    const QString op = request.value(QStringLiteral("op")).toString();
    // -1 when the card is absent or no whole number.
    const int card = request.value(QStringLiteral("card")).toInt(-1);
    QJsonObject answer{{QStringLiteral("type"), QStringLiteral("result")},
                       {QStringLiteral("op"), op},
                       {QStringLiteral("card"), card}};
    // The id is sent back as given, so a page can match answers to its requests.
    if (request.contains(QStringLiteral("id")))
        answer.insert(QStringLiteral("id"), request.value(QStringLiteral("id")));
    const auto refuse = [&](const QString &why) {
        answer.insert(QStringLiteral("ok"), false);
        answer.insert(QStringLiteral("text"), why);
        reply(client, answer);
    };
    // Takes only a JSON number that is whole and within least to most: 3.0 passes as 3, while 3.5
    // or the string "3" is refused.
    const auto number = [&](const char *key, qint64 least, qint64 most) -> std::optional<qint64> {
        const QJsonValue value = request.value(QLatin1String(key));
        const double d = value.toDouble(-1);
        if (!value.isDouble() || d != double(qint64(d)) || d < double(least) || d > double(most))
            return std::nullopt;
        return qint64(d);
    };
    if (m_settings.readOnly)
        return refuse(QStringLiteral("the server is read-only"));
    // With no token set, a page may write without an auth message.
    if (!client->mayWrite && !m_settings.token.isEmpty())
        return refuse(QStringLiteral("a write needs the token"));
    if (!m_cards.cards().contains(card))
        return refuse(QStringLiteral("no such card is served"));
    CardService::Result result = CardService::Result::Done;
    if (op == u"line") {
        const auto line = number("line", 0, int(kLinesPerCard) - 1);
        const auto level = number("level", 0, 1);
        if (!line || !level)
            return refuse(QStringLiteral("line takes line 0-23 and level 0 or 1"));
        result = m_cards.writeLines(card, 1u << *line, quint32(*level) << *line);
    } else if (op == u"word") {
        const auto word = number("word", 0, kAllLines);
        if (!word)
            return refuse(QStringLiteral("word takes 0 to 0xFFFFFF"));
        result = m_cards.writeWord(card, quint32(*word));
    } else if (op == u"port") {
        const auto port = number("port", 0, TKarvex::PortCount - 1);
        const QJsonValue output = request.value(QStringLiteral("output"));
        if (!port || !output.isBool())
            return refuse(QStringLiteral("port takes port 0-2 and output true or false"));
        // Reads the output mask and changes one bit: with 0b001, port 2 made an output gives
        // 0b101.
        const quint32 mask = m_cards.state(card).outputPorts;
        result = m_cards.setOutputPorts(card, output.toBool() ? mask | (1u << *port)
                                                              : mask & ~(1u << *port));
    } else {
        return refuse(QStringLiteral("unknown op"));
    }
    switch (result) {
    case CardService::Result::Done:
        answer.insert(QStringLiteral("ok"), true);
        reply(client, answer);
        return;
    case CardService::Result::Unavailable:
        return refuse(QStringLiteral("the card is unavailable (pulled?)"));
    case CardService::Result::ReadOnly:
        return refuse(QStringLiteral("the server is read-only"));
    case CardService::Result::InputPort:
        return refuse(QStringLiteral("that line's port is an input"));
    }
}

void WebServer::sweep()
{
    const qint64 now = nowMs();
    for (const auto &c : m_connections) {
        if (!c->socket || c->upgraded || c->closing)
            continue;
        // A request begun but not whole within requestMs is cut, and its parser gets no more
        // bytes.
        if (c->requestStartMs >= 0 && now - c->requestStartMs > m_settings.requestMs) {
            m_log(QStringLiteral("closed %1: its request did not come whole in %2 s")
                      .arg(peerName(c->peer, c->peerPort))
                      .arg(m_settings.requestMs / 1000.0));
            disconnect(c->socket, &QIODevice::readyRead, nullptr, nullptr);
            c->closing = true;
            c->socket->abort();
            c->socket->deleteLater();
        } else if (c->requestStartMs < 0 && now - c->lastActiveMs > m_settings.idleMs) {
            c->closing = true;
            c->socket->disconnectFromHost();
        }
    }
    // Sockets deleted by now are forgotten; those only marked for deleteLater go at a later sweep.
    std::erase_if(m_connections, [](const auto &c) { return !c->socket; });
    for (size_t i = 0; i < m_clients.size(); ++i) {
        Client *client = m_clients[i].get();
        if (!client->socket || client->gone)
            continue;
        // Silent past two and a half ping intervals is dropped, and silent past one is pinged at
        // each sweep: with pingMs 20000, pinged after 20 s and dropped after 50 s.
        if (now - client->lastHeardMs > m_settings.pingMs * 5 / 2)
            drop(client, QStringLiteral("it stopped answering"));
        else if (now - client->lastHeardMs > m_settings.pingMs)
            client->socket->ping();
    }
}

void WebServer::refreshOthers()
{
    QList<QPair<int, QString>> others;
    const QList<int> served = m_cards.cards();
    // Looks for a holder of each card this server does not serve; only a change sends a new hello
    // to every page.
    for (int card = 1; card <= TKarvex::CardCount; ++card)
        if (!served.contains(card))
            if (const QString holder = holderOf(card); !holder.isEmpty())
                others.append({card, holder});
    if (others == m_others)
        return;
    m_others = others;
    for (const auto &client : m_clients)
        reply(client.get(), hello());
}

} // namespace karvex
