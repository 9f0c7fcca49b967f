// The cards of a card service in a browser: one page, built into the program, that shows every
// served card live and, for who may, writes. HTTP and the WebSocket upgrade are the Qt HTTP
// server's; each connection passes a gate of ours first, which bounds what a peer may cost: how
// many connections (in all and from one peer), how many bytes a request may have, how long it
// may take to arrive, and how much may wait unsent for a peer that does not read. Only the page's
// own files are served, from a fixed table; every write comes over the WebSocket, whose Origin
// must be the page's own, and needs the token when there is one.
#pragma once

#include "CardService.h"
#include "WebToken.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QWebSocket;
class QHttpServerRequest;

namespace karvex {

class WebServer : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        bool readOnly = false;
        // Empty: writes need no token (the verb always gives one: a file's, or one for the run).
        QByteArray token;
        QList<QPair<QHostAddress, int>> allowed; // networks; empty: every peer
        // Origins a page may come from besides the server's own addresses and names, such as
        // "https://io.plant.example".
        QStringList origins;
        std::optional<QSslConfiguration> tls;
        int maxConnections = 256;
        int maxPerPeer = 48;
        int requestMs = 10000; // a request must arrive whole within this
        int idleMs = 30000;    // an idle HTTP connection is kept this long
        int pingMs = 15000;    // a WebSocket is pinged this often; silent 2.5 pings: closed
        qint64 maxRequestBytes = 16384;  // a request's head and body together
        qint64 maxUnsentBytes = 1 << 20; // left unsent to a peer that does not read: closed
    };

    // The service must outlive the server. log takes one line at a time; it never gets a token.
    WebServer(CardService &cards, const Settings &settings,
              std::function<void(const QString &)> log, QObject *parent = nullptr);
    ~WebServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    QHostAddress address() const;
    quint16 port() const;

    // The origin a page served on this address has: http://127.0.0.1:8080, https://[::1]:8443.
    QString originOf(const QString &host) const;

private:
    class Gate;
    class Http;
    struct Connection;
    struct Client;

    void admit(qintptr descriptor);
    void take(QTcpSocket *socket);
    void beforeParser(QTcpSocket *socket);
    bool answer(const QHttpServerRequest &request, QTcpSocket *socket);
    void refuseRequest(QTcpSocket *socket, int status, const char *reason);
    void takeWebSockets();
    bool originAllowed(const QString &origin) const;
    void onMessage(Client *client, const QString &text);
    void reply(Client *client, const QJsonObject &object);
    void write(Client *client, const QJsonObject &request);
    void authenticate(Client *client, const QJsonObject &request);
    void cardChanged(int card);
    void flush();
    void sweep();
    void refreshOthers();
    void drop(Client *client, const QString &why);
    Connection *connectionOf(QTcpSocket *socket);
    int connectionsFrom(const QHostAddress &peer) const;
    bool makeRoom(const QHostAddress *peer);
    bool allowed(const QHostAddress &peer) const;
    QJsonObject cardState(int card) const;
    QJsonObject hello() const;

    CardService &m_cards;
    Settings m_settings;
    std::function<void(const QString &)> m_log;
    Gate *m_gate;
    Http *m_http;
    QStringList m_ownOrigins;
    QList<QPair<int, QString>> m_others; // cards not served, and who holds each
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<Client>> m_clients;
    TokenGuard m_guard;
    QTimer *m_sweep;
    QTimer *m_flush;
    QTimer *m_othersWatch;
    qint64 m_refusedUntold = 0;
};

} // namespace karvex
