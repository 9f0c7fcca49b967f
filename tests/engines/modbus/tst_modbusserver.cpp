// The Modbus server's engine inside the test's own event loop, with no card behind it: what it
// logs when it refuses peers, on a time scale a test can wait for.
#include "ModbusServer.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

class TestModbusServer : public QObject
{
    Q_OBJECT

    QStringList m_log;
    std::unique_ptr<ModbusServer> m_server;

    // A server that refuses every peer of 127.0.0.0/8.
    bool start(int refusalLogMs)
    {
        ModbusServer::Settings settings;
        settings.allowed = {QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8"))};
        settings.idleMs = 200; // sweeps every 50 ms
        settings.refusalLogMs = refusalLogMs;
        m_server = std::make_unique<ModbusServer>(settings,
                                                  [this](const QString &line) { m_log << line; });
        return m_server->listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    // Connects from a loopback address of the test's choice; true once the server has closed
    // the connection again.
    bool refusedFrom(quint32 from)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_server->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected =
            ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
        pollfd ready = {fd, POLLIN, 0};
        for (QDeadlineTimer deadline(5000);
             connected && ::poll(&ready, 1, 0) == 0 && !deadline.hasExpired();)
            QTest::qWait(1);
        char byte;
        const bool closed = connected && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        ::close(fd);
        return closed;
    }

    // The numbers that "(K more refused ...)" and "K more ... refused" lines give, added up,
    // and one for each other refusal line.
    static int refusalsTold(const QStringList &lines)
    {
        static const QRegularExpression more(QStringLiteral("(\\d+) more"));
        int told = 0;
        for (const QString &line : lines) {
            if (!line.contains(QLatin1String("refused")))
                continue;
            const QRegularExpressionMatch match = more.match(line);
            told += (match.hasMatch() ? match.captured(1).toInt() : 0) +
                    (line.contains(QLatin1String(" refused: ")) ? 1 : 0);
        }
        return told;
    }

private slots:
    void cleanup()
    {
        m_server.reset();
        m_log.clear();
    }

    // One peer knocking again and again is told once, then at most once a period, with the
    // number of refusals left out in between; none is lost.
    void aPeerRefusedAgainIsToldAtABoundedRate()
    {
        QVERIFY(start(1000));
        for (int i = 0; i < 30; ++i)
            QVERIFY(refusedFrom(INADDR_LOOPBACK));
        QCOMPARE(m_log.filter(QStringLiteral("refused")).size(), 1);
        QVERIFY(m_log.first().contains(QLatin1String("127.0.0.1:")));
        QVERIFY(m_log.first().contains(QLatin1String("refused: not in --allow")));

        // After the period, what was left out is told even when the peer knocks no more.
        QTRY_VERIFY_WITH_TIMEOUT(m_log.filter(QStringLiteral("29 more")).size() == 1, 3000);
        QCOMPARE(refusalsTold(m_log), 30);
        QTest::qWait(1200);
        QVERIFY(refusedFrom(INADDR_LOOPBACK));
        QCOMPARE(m_log.filter(QStringLiteral("refused")).size(), 3);
        QCOMPARE(refusalsTold(m_log), 31);
    }

    // Many peers, each refused once: the server keeps track of a bounded number of them and
    // counts the rest together, so neither its memory nor its log grows with their number.
    void manyPeersAreCountedWithinBounds()
    {
        QVERIFY(start(60000));
        constexpr int kPeers = 300;
        for (int i = 0; i < kPeers; ++i)
            QVERIFY(refusedFrom((127u << 24) | (1u << 16) | quint32(i + 1)));
        QVERIFY2(m_log.size() <= 66, qPrintable(QString::number(m_log.size())));
        m_server.reset(); // says what it has not told yet
        QCOMPARE(refusalsTold(m_log), kPeers);
    }
};

QTEST_GUILESS_MAIN(TestModbusServer)
#include "tst_modbusserver.moc"
