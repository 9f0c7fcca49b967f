// The web server as hostile and ordinary peers see it, over raw sockets on loopback: only the
// page's files are served, however a path is spelt; requests that are too long, too slow or too
// many are cut off without starving anyone else; a WebSocket from another site learns nothing; a
// broken frame closes its own peer only; a write needs the token, and guessing it gets nowhere.
// The server runs in this process on a private bench, with short limits so that the cut-offs
// come quickly.
#include "CardService.h"
#include "SimCards.h"
#include "WebServer.h"
#include "WebToken.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <memory>
#include <vector>

using karvex::CardService;
using karvex::WebServer;

namespace {

// The token that shortLimits gives every server. Tests send it to gain the right to write, and
// cleanup checks that no logged line contains it.
const QByteArray kToken = "correct-horse-battery-staple-0123456789";

// The condition is tested before any wait, so one that already holds returns at once. Between
// tries, QTest::qWait runs the event loop for 2 ms so sockets and server timers make progress; the
// result is false once more than ms has passed.
bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(2);
    }
    return true;
}

// A connection from a loopback address of the test's choosing: the server tells peers apart by
// address, so 127.0.0.2 is another peer than 127.0.0.1.
std::unique_ptr<QTcpSocket> connectFrom(quint16 port, const char *from = "127.0.0.1",
                                        bool wait = true)
{
    auto socket = std::make_unique<QTcpSocket>();
    // Binding to port 0 lets the system choose the local port; only the source address is chosen
    // here.
    socket->bind(QHostAddress(QString::fromLatin1(from)), 0);
    socket->connectToHost(QHostAddress::LocalHost, port);
    // With wait false the socket may still be connecting when it is returned, so many can be
    // started without waiting for each one.
    if (wait)
        waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; });
    return socket;
}

bool closed(QTcpSocket &socket)
{
    return socket.state() == QAbstractSocket::UnconnectedState;
}

// The status of the answer to a raw request, 0 when the server closed without one.
int statusOf(quint16 port, const QByteArray &request, const char *from = "127.0.0.1")
{
    // Returns once the header's blank line arrives, the socket closes, or five seconds pass.
    auto socket = connectFrom(port, from);
    socket->write(request);
    QByteArray got;
    waitFor([&] {
        got += socket->readAll();
        return got.contains("\r\n\r\n") || closed(*socket);
    });
    // One more read after the wait, so that bytes arriving together with the close are not lost.
    got += socket->readAll();
    // The status is the three characters after "HTTP/1.1 ": for "HTTP/1.1 404 Not Found", mid(9,
    // 3) is "404", giving 404. An answer in any other form also gives 0.
    return got.startsWith("HTTP/1.1 ") ? got.mid(9, 3).toInt() : 0;
}

QByteArray get(const QByteArray &path)
{
    // HTTP/1.1 needs a Host header; the blank line ends a request that has no body.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A WebSocket spoken by hand, so that frames can be as broken as a test needs.
class RawWebSocket
{
public:
    RawWebSocket(quint16 port, const QByteArray &origin, const char *from = "127.0.0.1")
        : m_socket(connectFrom(port, from))
    {
        // An empty origin sends no Origin header, the way a client that is not a browser connects.
        QByteArray request = "GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n";
        if (!origin.isEmpty())
            request += "Origin: " + origin + "\r\n";
        m_socket->write(request + "\r\n");
        waitFor([&] {
            m_in += m_socket->readAll();
            return m_in.contains("\r\n\r\n") || closed(*m_socket);
        });
        const qsizetype end = m_in.indexOf("\r\n\r\n");
        // Only a 101 answer counts as upgraded; a refusal, a close or a timeout leaves it false.
        upgraded = m_in.startsWith("HTTP/1.1 101");
        // Bytes after the header may already hold frames, so they are kept. With no header end,
        // the buffer is dropped so that messages() never parses HTTP text as frames.
        m_in = end < 0 ? QByteArray() : m_in.mid(end + 4);
    }

    // A frame as a client sends it (masked unless told otherwise).
    static QByteArray frame(quint8 first, const QByteArray &payload, bool masked = true)
    {
        // The first byte is taken as given, so a test can set reserved bits or any opcode.
        QByteArray out(1, char(first));
        const quint8 mask = masked ? 0x80 : 0;
        if (payload.size() < 126) {
            out += char(mask | payload.size());
        } else {
            out += char(mask | 126);
            out += char(payload.size() >> 8);
            out += char(payload.size() & 0xff);
        }
        // The key is fixed, and payload byte i is XORed with key[i % 4]: byte 5 uses key[1].
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        if (masked)
            out += QByteArray(key, 4);
        for (qsizetype i = 0; i < payload.size(); ++i)
            out += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
        return out;
    }
    void sendRaw(const QByteArray &bytes) { m_socket->write(bytes); }
    void send(const QJsonObject &object)
    {
        // 0x81 sets FIN with the text opcode, so the compact JSON goes in one final text frame.
        sendRaw(frame(0x81, QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }

    // The text messages taken so far; close frames are noted in gotClose.
    QList<QJsonObject> messages()
    {
        // Server frames carry no mask key, so the payload follows the length at once. A frame that
        // is not whole yet stays in m_in until more bytes come, and the loop stops there.
        m_in += m_socket->readAll();
        QList<QJsonObject> out;
        while (m_in.size() >= 2) {
            const quint8 opcode = quint8(m_in[0]) & 0x0f;
            qsizetype length = quint8(m_in[1]) & 0x7f;
            qsizetype at = 2;
            if (length == 126) {
                if (m_in.size() < 4)
                    break;
                length = (quint8(m_in[2]) << 8) | quint8(m_in[3]);
                at = 4;
            } else if (length == 127) {
                if (m_in.size() < 10)
                    break;
                length = 0;
                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | quint8(m_in[i]);
                at = 10;
            }
            if (m_in.size() < at + length)
                break;
            const QByteArray payload = m_in.mid(at, length);
            m_in.remove(0, at + length);
            // A text payload that is not a JSON object gives an empty object; opcodes other than
            // text, close and ping are dropped.
            if (opcode == 0x1)
                out.append(QJsonDocument::fromJson(payload).object());
            else if (opcode == 0x8)
                gotClose = true;
            else if (opcode == 0x9) // a ping: answered, as a browser does
                sendRaw(frame(0x8a, payload));
        }
        // Each message goes into taken as well as the result, so next() and tests that read
        // taken.last() see everything received until next() removes an entry.
        taken += out;
        return out;
    }
    // Waits for a message of that type and gives the first such that came; empty after ms.
    QJsonObject next(const QString &type, int ms = 5000)
    {
        // Scans taken from the oldest entry, removes the first of the type and leaves the rest for
        // later calls. On timeout the result is an empty object, whose value() is undefined, so a
        // later comparison with false fails instead of passing.
        QJsonObject found;
        waitFor(
            [&] {
                messages();
                for (qsizetype i = 0; i < taken.size(); ++i)
                    if (taken[i].value(QStringLiteral("type")).toString() == type) {
                        found = taken.takeAt(i);
                        return true;
                    }
                return false;
            },
            ms);
        return found;
    }
    bool isClosed() { return closed(*m_socket); }
    QTcpSocket &socket() { return *m_socket; }

    // Set by the constructor only.
    bool upgraded = false;
    // Stays true once a close frame has been parsed.
    bool gotClose = false;
    QList<QJsonObject> taken;

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_in;
};

} // namespace

// init gives each test function a freshly reset bench with card 1 attached. Each function then
// starts its own server through start, with the settings it needs. cleanup destroys the server and
// the card service and checks the server's log.
class tst_WebServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pageFilesOnly_data();
    void pageFilesOnly();
    void tooLongRequestsAreRefused_data();
    void tooLongRequestsAreRefused();
    void aByteASecondIsCutOff();
    void thousandConnectionsStarveNobody();
    void pagesThatLeaveMakeRoom();
    void foreignPagesLearnNothing_data();
    void foreignPagesLearnNothing();
    void brokenFramesCloseTheirPeerOnly_data();
    void brokenFramesCloseTheirPeerOnly();
    void writesNeedTheToken();
    void readOnlyTakesNoWrite();
    void wrongTokensGetNowhere();
    void guessersAreRememberedInBoundedSpace();
    void aPageThatDoesNotReadGetsTheLatestState();
    void tokenFiles();
    void tls();

private:
    void start(WebServer::Settings settings = {});
    WebServer::Settings shortLimits() const;
    // Whether a page from 127.0.0.1 still gets the page and a live state.
    bool othersAreServed();

    // The SimCards constructor resets the simulator, so each test starts with no open handles and
    // an empty call log.
    std::unique_ptr<SimCards> m_sim;
    std::unique_ptr<CardService> m_cards;
    std::unique_ptr<WebServer> m_server;
    // Each line the server passes to its logging callback, in order.
    QStringList m_log;
    quint16 m_port = 0;
};

void tst_WebServer::initTestCase()
{
    // A thousand connections of the test's own besides the server's.
    rlimit limit{};
    // Raises the soft limit on open files to the hard one: thousandConnectionsStarveNobody holds a
    // thousand client sockets in this process, besides the sockets the server accepts.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void tst_WebServer::init()
{
    m_sim = std::make_unique<SimCards>();
    // Card 1 is device index 0, which is why tests set and read card 1 through index 0 in the QSim
    // calls.
    m_sim->attach(1);
    m_log.clear();
}

void tst_WebServer::cleanup()
{
    // The WebServer was built over *m_cards, so it is destroyed first.
    m_server.reset();
    m_cards.reset();
    // Nothing the server wrote stays behind: every line it logged is free of the token.
    for (const QString &line : std::as_const(m_log))
        QVERIFY2(!line.contains(QString::fromLatin1(kToken)), qPrintable(line));
}

WebServer::Settings tst_WebServer::shortLimits() const
{
    // maxConnections 64 is the bound that thousandConnectionsStarveNobody checks, and maxPerPeer
    // 16 is the bound that pagesThatLeaveMakeRoom goes past with 40 pages in a row. requestMs 2000
    // is the limit that aByteASecondIsCutOff allows 1.5 s of slack over.
    WebServer::Settings settings;
    settings.token = kToken;
    settings.requestMs = 2000;
    settings.idleMs = 4000;
    settings.maxConnections = 64;
    settings.maxPerPeer = 16;
    return settings;
}

void tst_WebServer::start(WebServer::Settings settings)
{
    // A read-only server gets a read-only card service; otherwise the cards open Unchecked.
    m_cards = std::make_unique<CardService>(settings.readOnly ? karvex::CardOpening::ReadOnly
                                                              : karvex::CardOpening::Unchecked);
    // open's result must test false for card 1.
    QVERIFY(!m_cards->open({1}));
    m_server = std::make_unique<WebServer>(*m_cards, settings,
                                           [this](const QString &line) { m_log.append(line); });
    // Port 0 lets the system choose a free port, which is read back for the requests.
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    m_port = m_server->port();
}

bool tst_WebServer::othersAreServed()
{
    if (statusOf(m_port, get("/")) != 200)
        return false;
    RawWebSocket page(m_port, m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8());
    if (page.next(QStringLiteral("card")).isEmpty())
        return false;
    // bounded(1, 255) gives 1 to 254, so the low byte always changes and the levels always differ
    // from 0xA5A5A5: 0x0F gives 0xA5A5AA. A message left from an earlier state can therefore only
    // rarely match.
    const quint32 levels = 0xA5A5A5 ^ quint32(QRandomGenerator::global()->bounded(1, 255));
    QSimSetInputLevels(0, levels);
    return waitFor([&] {
        page.messages();
        return !page.taken.isEmpty() &&
               page.taken.last().value(QStringLiteral("lines")).toInteger() == levels;
    });
}

void tst_WebServer::pageFilesOnly_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("the page") << get("/") << 200;
    QTest::newRow("its script") << get("/app.js") << 200;
    QTest::newRow("with a query") << get("/style.css?v=2") << 200;
    // Every path that is not one of the page's files gets 404, however it is encoded. Other
    // methods get 405 even with a valid body, and a GET that carries a body gets 413.
    QTest::newRow("dot dot") << get("/../../etc/passwd") << 404;
    QTest::newRow("encoded dots") << get("/%2e%2e/%2e%2e/etc/passwd") << 404;
    QTest::newRow("encoded slash") << get("/..%2f..%2fetc%2fpasswd") << 404;
    QTest::newRow("double encoding") << get("/%252e%252e/%252e%252e/etc/passwd") << 404;
    QTest::newRow("dots after a file") << get("/index.html/../app.js") << 404;
    QTest::newRow("backslashes") << get("/..\\..\\etc\\passwd") << 404;
    QTest::newRow("nul") << get("/app.js%00.html") << 404;
    QTest::newRow("resource path") << get("/:/karvex-web/app.js") << 404;
    QTest::newRow("absolute form") << get("http://127.0.0.1/../etc/passwd") << 404;
    QTest::newRow("a post") << QByteArray("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                          "application/x-www-form-urlencoded\r\nContent-Length: "
                                          "7\r\n\r\nline=5\n")
                            << 405;
    QTest::newRow("a put to the socket's path")
        << QByteArray("PUT /live HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}") << 405;
    QTest::newRow("a body on a get")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello") << 413;
}

void tst_WebServer::pageFilesOnly()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    start(shortLimits());
    // Each row starts its own server, and no request may leave any port of card 1 driving.
    QCOMPARE(statusOf(m_port, request), status);
    // No request of any kind drives a line.
    QCOMPARE(m_cards->state(1).outputPorts, 0u);
}

void tst_WebServer::tooLongRequestsAreRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("a long header")
        << "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + QByteArray(64 * 1024, 'a') + "\r\n\r\n";
    QTest::newRow("many headers") << "GET / HTTP/1.1\r\n" +
                                         QByteArray("X-A: b\r\n").repeated(8000) + "\r\n";
    QTest::newRow("a long path") << get("/" + QByteArray(100 * 1024, 'a'));
    // The chunked row sends 64 chunks of 0x1000 bytes, which is 4096 each and 256 KiB in all.
    QTest::newRow("a long body") << "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                                        QByteArray(1000000, 'b');
    QTest::newRow("a long chunked body")
        << "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               QByteArray("1000\r\n" + QByteArray(4096, 'c') + "\r\n").repeated(64) + "0\r\n\r\n";
}

void tst_WebServer::tooLongRequestsAreRefused()
{
    QFETCH(QByteArray, request);
    start(shortLimits());
    auto socket = connectFrom(m_port, "127.0.0.2");
    socket->write(request);
    QByteArray got;
    QVERIFY(waitFor([&] {
        got += socket->readAll();
        return closed(*socket);
    }));
    // Every row, bodies included, must be answered 431 before the close.
    QVERIFY2(got.startsWith("HTTP/1.1 431"), got.left(60).constData());
    QVERIFY(othersAreServed());
}

void tst_WebServer::aByteASecondIsCutOff()
{
    start(shortLimits());
    auto slow = connectFrom(m_port, "127.0.0.2");
    const QByteArray request = get("/");
    QElapsedTimer timer;
    timer.start();
    qsizetype sent = 0;
    // Sends one byte, then waits up to a second for the close. The request is 35 bytes, so sending
    // all of it would take about 35 s; the server must cut the peer off first, within requestMs
    // plus 1.5 s.
    while (!closed(*slow) && sent < request.size() && timer.elapsed() < 10000) {
        slow->write(request.mid(sent++, 1));
        waitFor([&] { return closed(*slow); }, 1000);
    }
    QVERIFY2(closed(*slow), "a peer that sends a byte a second is still served");
    QVERIFY(sent < request.size());
    QVERIFY(timer.elapsed() < 2000 + 1500);
    // A peer that connects and sends nothing is cut off alike.
    auto silent = connectFrom(m_port, "127.0.0.2");
    // Up to 4 s for a connection that sends nothing.
    QVERIFY(waitFor([&] { return closed(*silent); }, 4000));
    QVERIFY(othersAreServed());
}

void tst_WebServer::thousandConnectionsStarveNobody()
{
    start(shortLimits());
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    // From one address, and then from many: neither the per-peer bound nor the overall one
    // keeps a newcomer out.
    for (int i = 0; i < 1000; ++i) {
        const QByteArray from =
            i < 500 ? QByteArray("127.0.0.2") : "127.0.1." + QByteArray::number(i % 200 + 1);
        crowd.push_back(connectFrom(m_port, from.constData(), false));
        // A wait every 50 connects runs the event loop, so the server accepts and cuts off while
        // the crowd grows.
        if (i % 50 == 0)
            QTest::qWait(1);
    }
    // Waits until no socket is still connecting, then allows 200 ms for the server to close those
    // over the limit.
    QVERIFY(waitFor([&] {
        return std::all_of(crowd.begin(), crowd.end(), [](const auto &s) {
            return s->state() != QAbstractSocket::ConnectingState &&
                   s->state() != QAbstractSocket::HostLookupState;
        });
    }));
    QTest::qWait(200);
    const auto open = std::count_if(crowd.begin(), crowd.end(), [](const auto &s) {
        return s->state() == QAbstractSocket::ConnectedState;
    });
    // No more than maxConnections may stay connected, yet othersAreServed must still get a page
    // and a live state.
    QVERIFY2(open <= 64, qPrintable(QString::number(open)));
    QVERIFY(othersAreServed());
}

void tst_WebServer::pagesThatLeaveMakeRoom()
{
    // Forty pages from one peer, one after another, is more than its 16 connections. Each page
    // must get its card state, then close with a close frame and wait until its socket is closed;
    // page 17 would fail if closed pages still counted.
    start(shortLimits()); // 16 connections from one peer
    for (int i = 0; i < 40; ++i) {
        RawWebSocket page(m_port, m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8(),
                          "127.0.0.2");
        QVERIFY2(!page.next(QStringLiteral("card")).isEmpty(), qPrintable(QString::number(i)));
        page.sendRaw(RawWebSocket::frame(0x88, QByteArray::fromHex("03e8")));
        QVERIFY(waitFor([&] { return page.isClosed(); }));
    }
}

void tst_WebServer::foreignPagesLearnNothing_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<bool>("taken");
    // PORT is replaced with the server's port in the test, so these origins name the server's own
    // port.
    QTest::newRow("the page's own") << QByteArray("http://127.0.0.1:PORT") << true;
    QTest::newRow("localhost") << QByteArray("http://localhost:PORT") << true;
    QTest::newRow("no browser") << QByteArray() << true;
    QTest::newRow("another site") << QByteArray("http://evil.example") << false;
    QTest::newRow("another port") << QByteArray("http://127.0.0.1:1") << false;
    QTest::newRow("rebound name") << QByteArray("http://evil.example:PORT") << false;
    QTest::newRow("https of the same") << QByteArray("https://127.0.0.1:PORT") << false;
    QTest::newRow("null") << QByteArray("null") << false;
}

void tst_WebServer::foreignPagesLearnNothing()
{
    QFETCH(QByteArray, origin);
    QFETCH(bool, taken);
    WebServer::Settings settings = shortLimits();
    // With no token set, a page that is let in can write with no auth step.
    settings.token.clear(); // so that a page that is let in may write at once
    start(settings);
    RawWebSocket page(m_port, origin.replace("PORT", QByteArray::number(m_port)));
    // Refused before it is a WebSocket: the answer is a plain 403, nothing of the cards.
    QCOMPARE(page.upgraded, taken);
    // Sent even to a refused page. Then the card must show port 0 as output, or not.
    page.send({{"op", "port"}, {"card", 1}, {"port", 0}, {"output", true}});
    if (taken) {
        QVERIFY(!page.next(QStringLiteral("card")).isEmpty());
        QVERIFY(page.next(QStringLiteral("result")).value(QStringLiteral("ok")).toBool());
        QVERIFY(waitFor([&] { return m_cards->state(1).outputPorts == 1u; }));
        return;
    }
    // A refused page must be closed within 3 s with no message. The 50 ms wait gives any write
    // time to reach the card before checking that nothing drives.
    QVERIFY(waitFor([&] { return page.isClosed(); }, 3000));
    QVERIFY(page.messages().isEmpty());
    QTest::qWait(50);
    QCOMPARE(m_cards->state(1).outputPorts, 0u);
}

void tst_WebServer::brokenFramesCloseTheirPeerOnly_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // An auth request with a wrong token; in the unmasked row it must be answered like any other
    // request.
    const QByteArray message = R"({"op":"auth","token":"x"})";
    // Qt's WebSockets takes an unmasked frame from a client as it is (masking guards the
    // proxies between a browser and a server, not the server): the frame is only taken as
    // any other, it closes nothing and harms nobody else.
    QTest::newRow("not masked") << RawWebSocket::frame(0x81, message, false);
    QTest::newRow("reserved bits") << RawWebSocket::frame(0xF1, message);
    QTest::newRow("unknown opcode") << RawWebSocket::frame(0x83, message);
    // A 10002-byte text payload, framed in the 16-bit form as 0x27 and 0x12.
    QTest::newRow("longer than a message")
        << RawWebSocket::frame(0x81, "\"" + QByteArray(10000, 'x') + "\"");
    QTest::newRow("claims 2^63 bytes")
        << QByteArray::fromHex("81ff7fffffffffffffff12345678") + QByteArray(64, 'y');
    QTest::newRow("continuation without a start") << RawWebSocket::frame(0x80, message);
    // The payload is 200 bytes, more than the 125 that RFC 6455 allows a control frame.
    QTest::newRow("a long control frame") << RawWebSocket::frame(0x89, QByteArray(200, 'p'));
    QTest::newRow("not UTF-8") << RawWebSocket::frame(0x81, QByteArray("\xff\xfe\xc0\x80", 4));
    QTest::newRow("binary") << RawWebSocket::frame(0x82, message);
}

void tst_WebServer::brokenFramesCloseTheirPeerOnly()
{
    QFETCH(QByteArray, bytes);
    start(shortLimits());
    const QByteArray origin = m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8();
    RawWebSocket good(m_port, origin);
    // The two pages come from different addresses, so the server counts them as separate peers.
    RawWebSocket bad(m_port, origin, "127.0.0.2");
    QVERIFY(!bad.next(QStringLiteral("card")).isEmpty());
    bad.sendRaw(bytes);
    if (QByteArray(QTest::currentDataTag()) == "not masked")
        QVERIFY(!bad.next(QStringLiteral("auth")).isEmpty());
    else
        QVERIFY(waitFor([&] { return bad.isClosed() || (bad.messages(), bad.gotClose); }, 4000));
    // After that, the good page must still get the new levels and stay open.
    QSimSetInputLevels(0, 0x123456);
    QVERIFY(waitFor([&] {
        good.messages();
        return !good.taken.isEmpty() &&
               good.taken.last().value(QStringLiteral("lines")).toInteger() == 0x123456;
    }));
    QVERIFY(!good.isClosed());
}

void tst_WebServer::writesNeedTheToken()
{
    start(shortLimits());
    RawWebSocket page(m_port, m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8());
    // Because the server has a token, hello says so, and a port request before auth is refused.
    QVERIFY(page.next(QStringLiteral("hello")).value(QStringLiteral("token")).toBool());
    page.send({{"op", "port"}, {"card", 1}, {"port", 0}, {"output", true}, {"id", 1}});
    QCOMPARE(page.next(QStringLiteral("result")).value(QStringLiteral("ok")), false);
    page.send({{"op", "auth"}, {"token", QString::fromLatin1(kToken)}});
    QVERIFY(page.next(QStringLiteral("auth")).value(QStringLiteral("ok")).toBool());
    page.send({{"op", "port"}, {"card", 1}, {"port", 0}, {"output", true}, {"id", 2}});
    QVERIFY(page.next(QStringLiteral("result")).value(QStringLiteral("ok")).toBool());
    page.send({{"op", "line"}, {"card", 1}, {"line", 5}, {"level", 0}});
    QVERIFY(page.next(QStringLiteral("result")).value(QStringLiteral("ok")).toBool());
    QCOMPARE(QSimOutputLatch(0) & 0xFF, 0xDFu);
    QCOMPARE(QSimDirectionMask(0), 1u);
    // Malformed and misplaced writes change nothing, and say why.
    for (const QJsonObject &request :
         {QJsonObject{{"op", "line"}, {"card", 1}, {"line", 12}, {"level", 0}},
          QJsonObject{{"op", "line"}, {"card", 1}, {"line", 24}, {"level", 0}},
          QJsonObject{{"op", "line"}, {"card", 1}, {"line", 1.5}, {"level", 0}},
          QJsonObject{{"op", "word"}, {"card", 1}, {"word", 0x1000000}},
          QJsonObject{{"op", "word"}, {"card", 2}, {"word", 0}},
          QJsonObject{{"op", "reboot"}, {"card", 1}}}) {
        page.send(request);
        QCOMPARE(page.next(QStringLiteral("result")).value(QStringLiteral("ok")), false);
    }
    page.sendRaw(RawWebSocket::frame(0x81, "{not json"));
    QCOMPARE(page.next(QStringLiteral("result")).value(QStringLiteral("ok")), false);
    // All 24 lines still read as before, with only bit 5 cleared.
    QCOMPARE(QSimOutputLatch(0) & 0xFFFFFF, 0xFFFFDFu);
    // The next page starts without the right to write.
    RawWebSocket other(m_port, m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8());
    other.send({{"op", "word"}, {"card", 1}, {"word", 0}});
    QCOMPARE(other.next(QStringLiteral("result")).value(QStringLiteral("ok")), false);
    QCOMPARE(QSimOutputLatch(0) & 0xFF, 0xDFu);
}

void tst_WebServer::readOnlyTakesNoWrite()
{
    WebServer::Settings settings = shortLimits();
    settings.readOnly = true;
    settings.token.clear();
    start(settings);
    RawWebSocket page(m_port, m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8());
    // Even with no token set, a read-only server refuses auth, and a port change leaves the
    // direction mask at 0.
    QVERIFY(page.next(QStringLiteral("hello")).value(QStringLiteral("readOnly")).toBool());
    page.send({{"op", "auth"}, {"token", ""}});
    QCOMPARE(page.next(QStringLiteral("auth")).value(QStringLiteral("ok")), false);
    page.send({{"op", "port"}, {"card", 1}, {"port", 0}, {"output", true}});
    QCOMPARE(page.next(QStringLiteral("result")).value(QStringLiteral("ok")), false);
    QCOMPARE(QSimDirectionMask(0), 0u);
}

void tst_WebServer::wrongTokensGetNowhere()
{
    start(shortLimits());
    const QByteArray origin = m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8();
    RawWebSocket guesser(m_port, origin, "127.0.0.2");
    QVERIFY(guesser.upgraded);
    constexpr int kGuesses = 10000;
    int answered = 0;
    int refused = 0;
    // A wait every 500 sends lets the event loop write and read the answers.
    for (int i = 0; i < kGuesses; ++i) {
        guesser.send({{"op", "auth"}, {"token", QStringLiteral("guess-%1").arg(i)}});
        if (i % 500 == 499)
            QTest::qWait(1);
    }
    QVERIFY(waitFor(
        [&] {
            for (const QJsonObject &m : guesser.messages())
                if (m.value(QStringLiteral("type")).toString() == u"auth") {
                    ++answered;
                    // Only an explicit false counts as refused; a missing ok does not.
                    refused += m.value(QStringLiteral("ok")) == false ? 1 : 0;
                }
            return answered == kGuesses;
        },
        60000));
    QCOMPARE(refused, kGuesses);
    // Even the right token is not looked at while the guesser waits.
    guesser.send({{"op", "auth"}, {"token", QString::fromLatin1(kToken)}});
    // The same connection is still refused, even with the right token, while it has to wait.
    QCOMPARE(guesser.next(QStringLiteral("auth")).value(QStringLiteral("ok")), false);
    // Another peer is served, and its right token taken.
    RawWebSocket page(m_port, origin);
    page.send({{"op", "auth"}, {"token", QString::fromLatin1(kToken)}});
    QVERIFY(page.next(QStringLiteral("auth")).value(QStringLiteral("ok")).toBool());
    QVERIFY(othersAreServed());
    // The log told of the guesses in a few lines, not ten thousand.
    QVERIFY2(m_log.size() < 200, qPrintable(QString::number(m_log.size())));
}

void tst_WebServer::guessersAreRememberedInBoundedSpace()
{
    karvex::TokenGuard guard;
    const QHostAddress one(QStringLiteral("192.0.2.1"));
    for (int i = 0; i < karvex::TokenGuard::kFreeMisses; ++i) {
        // Each of the first kFreeMisses misses comes with no wait; one more miss makes the address
        // wait.
        QCOMPARE(guard.waitMs(one), 0);
        guard.missed(one);
    }
    guard.missed(one);
    QVERIFY(guard.waitMs(one) > 0);
    // An IPv6 host holds its /64 whole: another address in it waits too.
    const QHostAddress v6(QStringLiteral("2001:db8::1"));
    for (int i = 0; i <= karvex::TokenGuard::kFreeMisses; ++i)
        guard.missed(v6);
    // 2001:db8::ffff:1 shares its first 64 bits with 2001:db8::1, while 2001:db8:0:1::1 differs in
    // the fourth group, so it does not wait.
    QVERIFY(guard.waitMs(QHostAddress(QStringLiteral("2001:db8::ffff:1"))) > 0);
    QCOMPARE(guard.waitMs(QHostAddress(QStringLiteral("2001:db8:0:1::1"))), 0);
    for (quint32 i = 0; i < 20000; ++i)
        guard.missed(QHostAddress(0x0A000000u + i));
    QVERIFY(guard.size() <= karvex::TokenGuard::kMaxPeers);
    guard.succeeded(QHostAddress(0x0A000000u + 19999));
    QCOMPARE(guard.waitMs(QHostAddress(0x0A000000u + 19999)), 0);
}

void tst_WebServer::aPageThatDoesNotReadGetsTheLatestState()
{
    start(shortLimits());
    RawWebSocket page(m_port, m_server->originOf(QStringLiteral("127.0.0.1")).toUtf8());
    QVERIFY(!page.next(QStringLiteral("card")).isEmpty());
    // A one-byte read buffer stops the socket from draining, so the server's sends back up. The
    // test then needs the last state, 20000, to arrive and fewer messages than changes; a read
    // buffer size of 0 lifts the limit again.
    page.socket().setReadBufferSize(1); // the page stops reading
    constexpr int kChanges = 20000;
    for (int i = 1; i <= kChanges; ++i) {
        QSimSetInputLevels(0, quint32(i));
        if (i % 20 == 0)
            QTest::qWait(1);
    }
    QTest::qWait(100);
    page.socket().setReadBufferSize(0);
    QVERIFY(waitFor([&] {
        page.messages();
        return !page.taken.isEmpty() &&
               page.taken.last().value(QStringLiteral("lines")).toInteger() == kChanges;
    }));
    QVERIFY(!page.isClosed());
    QVERIFY2(page.taken.size() < kChanges, qPrintable(QString::number(page.taken.size())));
}

void tst_WebServer::tokenFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("token"));
    QString error;
    const QByteArray token = karvex::writeNewToken(path, &error);
    // A new token is 43 characters and the file gets owner read and write only. Writing it again
    // gives another token.
    QCOMPARE(token.size(), 43);
    QCOMPARE(QFile::permissions(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ReadUser | QFileDevice::WriteUser);
    QCOMPARE(karvex::readTokenFile(path, &error), token);
    QVERIFY(karvex::writeNewToken(path, &error) != token);
    // An equal token in another array matches, but a one-character prefix does not, and two empty
    // tokens never match.
    QVERIFY(karvex::sameToken(token + "", token));
    QVERIFY(!karvex::sameToken(token.left(42), token));
    QVERIFY(!karvex::sameToken({}, {}));

    // A file that others may read is refused, and the error names chmod 600.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther);
    QVERIFY(karvex::readTokenFile(path, &error).isEmpty());
    QVERIFY(error.contains(QStringLiteral("chmod 600")));
    QFile shortFile(dir.filePath(QStringLiteral("short")));
    QVERIFY(shortFile.open(QIODevice::WriteOnly));
    shortFile.write("secret\n");
    shortFile.close();
    QFile::setPermissions(shortFile.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(karvex::readTokenFile(shortFile.fileName(), &error).isEmpty());
    // A short token file is refused, and its contents must not appear in the error.
    QVERIFY(!error.contains(QStringLiteral("secret")));
    QVERIFY(karvex::readTokenFile(dir.filePath(QStringLiteral("missing")), &error).isEmpty());
}

void tst_WebServer::tls()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    // Skipped rather than failed when openssl or TLS support is missing.
    if (openssl.isEmpty() || !QSslSocket::supportsSsl())
        QSKIP("no openssl to make a certificate, or no TLS in Qt");
    QTemporaryDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QCOMPARE(QProcess::execute(
                 openssl, {QStringLiteral("req"), QStringLiteral("-x509"),
                           QStringLiteral("-newkey"), QStringLiteral("ec"),
                           QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                           QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("1"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                           QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert}),
             0);
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(cert));
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    WebServer::Settings settings = shortLimits();
    settings.tls = tls;
    start(settings);

    QSslSocket client;
    // The certificate is self-signed, so the client does not verify it.
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
    QVERIFY(waitFor([&] { return client.isEncrypted(); }));
    client.write(get("/"));
    QByteArray got;
    QVERIFY(waitFor([&] {
        got += client.readAll();
        return got.contains("</html>");
    }));
    QVERIFY(got.startsWith("HTTP/1.1 200"));
    // Plain HTTP to the TLS port: no answer, and cut off in time.
    auto plain = connectFrom(m_port, "127.0.0.2");
    plain->write(get("/"));
    QVERIFY(waitFor([&] { return closed(*plain); }, 4000));
    QVERIFY(!plain->readAll().contains("karvex"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_WebServer)
#include "tst_webserver.moc"
