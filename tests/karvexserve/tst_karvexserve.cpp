// karvex serve as a Modbus client sees it: the built program serves a bench of the test's own on
// a free port of 127.0.0.1, libmodbus (and mbpoll) ask it, and the test reads the bench to see
// what reached the cards.
#include "NamedBench.h"
#include "SimCards.h"
#include <karvex/qlib32sim.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kCard1 = 0;
constexpr uint32_t kCard2 = 1;

struct ModbusFree
{
    void operator()(modbus_t *context) const
    {
        modbus_close(context);
        modbus_free(context);
    }
};
using Client = std::unique_ptr<modbus_t, ModbusFree>;

// A libmodbus client for one unit; connected, or null.
Client connectTo(quint16 port, int unit = 1)
{
    Client client(modbus_new_tcp("127.0.0.1", port));
    modbus_set_slave(client.get(), unit);
    modbus_set_response_timeout(client.get(), 2, 0);
    if (modbus_connect(client.get()) != 0)
        return nullptr;
    return client;
}

// The exception code of the answer to a raw request (unit, function, data), 0 for a normal
// answer, -1 for none.
int exceptionFor(modbus_t *client, const QByteArray &request)
{
    if (modbus_send_raw_request(client, reinterpret_cast<const uint8_t *>(request.constData()),
                                int(request.size())) < 0)
        return -1;
    uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    const int length = modbus_receive_confirmation(client, reply);
    if (length < 9)
        return -1;
    return (reply[7] & 0x80) ? reply[8] : 0;
}

// A read that works tells the connection is still served.
bool answers(modbus_t *client)
{
    uint8_t bits[24];
    return client && modbus_read_input_bits(client, 0, 24, bits) == 24;
}

// A plain blocking TCP connection to 127.0.0.1, or -1. The kernel completes it whether or not
// the server ever accepts it.
int connectRaw(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A field of /proc/PID/stat counted from 1, as proc(5) numbers them (the name, field 2, may
// hold spaces: fields are counted after its closing parenthesis).
qint64 statField(qint64 pid, int field)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return field - 3 < fields.size() ? fields.at(field - 3).toLongLong() : -1;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    return double(statField(pid, 14) + statField(pid, 15)) / double(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, in KiB.
qint64 residentKiB(qint64 pid)
{
    return statField(pid, 24) * ::sysconf(_SC_PAGESIZE) / 1024;
}

} // namespace

class TestKarvexServe : public QObject
{
    Q_OBJECT

    NamedBench m_bench;
    QProcess *m_server = nullptr;
    QByteArray m_log;
    quint16 m_port = 0;
    int m_logPipe[2] = {-1, -1}; // the server's stderr, when a test makes it a pipe of its own
    rlim_t m_maxFiles = 0;       // the server's descriptor limit, when a test sets one

    // Starts karvex serve on this test's bench and waits for the port it listens on. Its standard
    // error is read through QProcess, or is m_logPipe when the test set one up.
    bool serve(const QStringList &options = {},
               const QString &listen = QStringLiteral("127.0.0.1:0"))
    {
        m_server = new QProcess(this);
        m_server->setProcessEnvironment(m_bench.environment());
        const int logFd = m_logPipe[1];
        const rlim_t maxFiles = m_maxFiles;
        m_server->setChildProcessModifier([logFd, maxFiles] {
            if (logFd >= 0)
                ::dup2(logFd, STDERR_FILENO);
            if (maxFiles > 0) {
                const rlimit limit = {maxFiles, maxFiles};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        });
        m_server->start(QStringLiteral(KARVEX_PROGRAM),
                        QStringList{QStringLiteral("serve"), QStringLiteral("--listen"), listen} +
                            options);
        if (!m_server->waitForStarted(20000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on \\S+:(\\d+)"));
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && m_server->state() != QProcess::NotRunning) {
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_log));
            if (match.hasMatch()) {
                m_port = quint16(match.captured(1).toUInt());
                return true;
            }
            pullLog(50);
        }
        qWarning("karvex serve did not listen: %s", m_log.constData());
        return false;
    }

    // Adds what the server wrote on stderr, waiting up to waitMs for something to come.
    void pullLog(int waitMs)
    {
        if (m_logPipe[0] < 0) {
            m_server->waitForReadyRead(waitMs);
            m_log += m_server->readAllStandardError();
            return;
        }
        pollfd ready = {m_logPipe[0], POLLIN, 0};
        if (::poll(&ready, 1, waitMs) != 1)
            return;
        char bytes[4096];
        ssize_t n;
        while ((n = ::read(m_logPipe[0], bytes, sizeof bytes)) > 0)
            m_log.append(bytes, n);
    }

    // What the server wrote on stderr so far, once it holds the text (or the wait is over).
    QByteArray logHolding(const QByteArray &text, int times = 1)
    {
        QDeadlineTimer deadline(10000);
        while (m_log.count(text) < times && !deadline.hasExpired())
            pullLog(50);
        return m_log;
    }

    // Runs karvex serve on every card that answers, for a run that is to end by itself: its
    // status and what it wrote on standard error.
    std::pair<int, QString> serveToTheEnd()
    {
        QProcess process;
        process.setProcessEnvironment(m_bench.environment());
        process.start(
            QStringLiteral(KARVEX_PROGRAM),
            {QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        if (!process.waitForFinished(20000))
            process.kill();
        process.waitForFinished();
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    }

    int stopServer()
    {
        if (m_server->state() != QProcess::NotRunning)
            ::kill(pid_t(m_server->processId()), SIGTERM);
        if (!m_server->waitForFinished(20000))
            m_server->kill();
        m_server->waitForFinished();
        m_log += m_server->readAllStandardError();
        const int status =
            m_server->exitStatus() == QProcess::NormalExit ? m_server->exitCode() : -1;
        delete m_server;
        m_server = nullptr;
        return status;
    }

private slots:
    void initTestCase() { QVERIFY(m_bench.setUp()); }

    // Each test on a fresh bench of its own: cards 1 and 2 attached, all lines pulled up.
    void init()
    {
        QVERIFY(m_bench.use(QStringLiteral("serve")));
        QSimAttach(kCard2);
        m_log.clear();
    }

    void cleanup()
    {
        if (m_server)
            stopServer();
        for (int &fd : m_logPipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        m_maxFiles = 0;
        m_bench.leave();
    }

    void theMapReachesTheCards()
    {
        QVERIFY(serve());
        Client unit1 = connectTo(m_port, 1);
        Client unit2 = connectTo(m_port, 2);
        QVERIFY(unit1 && unit2);

        // The lines as the card reads them, bit by bit and as two registers.
        QSimSetInputLevels(kCard1, 0x12A5C3);
        uint8_t bits[24];
        QCOMPARE(modbus_read_input_bits(unit1.get(), 0, 24, bits), 24);
        for (int line = 0; line < 24; ++line)
            QCOMPARE(bits[line], uint8_t((0x12A5C3 >> line) & 1));
        QCOMPARE(modbus_read_input_bits(unit1.get(), 5, 3, bits), 3);
        QCOMPARE(bits[0] | bits[1] << 1 | bits[2] << 2, (0x12A5C3 >> 5) & 7);
        uint16_t registers[3];
        QCOMPARE(modbus_read_input_registers(unit1.get(), 0, 2, registers), 2);
        QCOMPARE(registers[0], uint16_t(0xA5C3));
        QCOMPARE(registers[1], uint16_t(0x12));

        // After opening: every port an input, every line latched high.
        QCOMPARE(modbus_read_registers(unit1.get(), 0, 3, registers), 3);
        QCOMPARE(registers[0], uint16_t(0));
        QCOMPARE(registers[1], uint16_t(0xFFFF));
        QCOMPARE(registers[2], uint16_t(0xFF));

        // Ports 0 and 2 outputs: then their coils drive the lines.
        QCOMPARE(modbus_write_register(unit1.get(), 0, 0b101), 1);
        QCOMPARE(QSimDirectionMask(kCard1), 0b101u);
        QCOMPARE(modbus_write_bit(unit1.get(), 3, 0), 1);
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0xFFFFF7u);
        const uint8_t high[8] = {1, 0, 1, 0, 0, 1, 0, 1}; // 0xA5 on lines 16..23
        QCOMPARE(modbus_write_bits(unit1.get(), 16, 8, high), 8);
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0xA5FFF7u);
        QCOMPARE(QSimLineLevels(kCard1) & 0xFF00FF, 0xA500F7u & 0xFF00FF);
        QCOMPARE(modbus_read_bits(unit1.get(), 0, 24, bits), 24);
        for (int line = 0; line < 24; ++line)
            QCOMPARE(bits[line], uint8_t((0xA5FFF7 >> line) & 1));

        // The output word: register 1 waits for register 2; both at once in one request.
        QCOMPARE(modbus_write_register(unit1.get(), 1, 0x1234), 1);
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0xA5FFF7u);
        QCOMPARE(modbus_read_registers(unit1.get(), 1, 1, registers), 1);
        QCOMPARE(registers[0], uint16_t(0x1234));
        QCOMPARE(modbus_write_register(unit1.get(), 2, 0x56), 1);
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0x561234u);
        const uint16_t word[2] = {0xBEEF, 0x07};
        QCOMPARE(modbus_write_registers(unit1.get(), 1, 2, word), 2);
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0x07BEEFu);
        const uint16_t all[3] = {0b111, 0x0102, 0x03};
        QCOMPARE(modbus_write_registers(unit1.get(), 0, 3, all), 3);
        QCOMPARE(QSimDirectionMask(kCard1), 0b111u);
        QCOMPARE(QSimLineLevels(kCard1) & 0xFFFFFF, 0x030102u);

        // Unit 2 is card 2, and only card 2.
        QCOMPARE(modbus_write_register(unit2.get(), 0, 0b010), 1);
        QCOMPARE(modbus_write_bit(unit2.get(), 8, 0), 1);
        QCOMPARE(QSimOutputLatch(kCard2) & 0xFFFFFF, 0xFFFEFFu);
        QCOMPARE(QSimDirectionMask(kCard1), 0b111u);
        QCOMPARE(QSimLineLevels(kCard1) & 0xFFFFFF, 0x030102u);

        // Each request is one call of the card library: a read, or a write.
        const uint64_t reads = QSimReadCount(kCard1);
        const uint64_t writes = QSimCardWriteCount(kCard1);
        QCOMPARE(modbus_read_input_bits(unit1.get(), 0, 24, bits), 24);
        QCOMPARE(modbus_write_bit(unit1.get(), 0, 0), 1);
        QCOMPARE(QSimReadCount(kCard1) - reads, 1u);
        QCOMPARE(QSimCardWriteCount(kCard1) - writes, 1u);
    }

    void refusalsTouchNoCard_data()
    {
        QTest::addColumn<QByteArray>("request"); // unit, function, data
        QTest::addColumn<int>("exception");
        const auto row = [](const char *name, std::initializer_list<uint8_t> bytes, int code) {
            QTest::newRow(name) << QByteArray(reinterpret_cast<const char *>(std::data(bytes)),
                                              qsizetype(bytes.size()))
                                << code;
        };
        row("unit 0", {0, 0x02, 0, 0, 0, 24}, 0x0B);
        row("unit 3: no card there", {3, 0x02, 0, 0, 0, 24}, 0x0B);
        row("unit 9", {9, 0x02, 0, 0, 0, 24}, 0x0B);
        row("unit 255", {255, 0x01, 0, 0, 0, 1}, 0x0B);
        row("mask write register", {1, 0x16, 0, 0, 0, 0, 0xFF, 0xFF}, 0x01);
        row("write and read registers", {1, 0x17, 0, 0, 0, 1, 0, 1, 0, 1, 2, 0, 1}, 0x01);
        row("report server id", {1, 0x11}, 0x01);
        row("diagnostics", {1, 0x08, 0, 0, 0x12, 0x34}, 0x01);
        row("discrete inputs 20 to 24", {1, 0x02, 0, 20, 0, 5}, 0x02);
        row("coil 24", {1, 0x01, 0, 24, 0, 1}, 0x02);
        row("input register 2", {1, 0x04, 0, 2, 0, 1}, 0x02);
        row("holding registers 2 and 3", {1, 0x03, 0, 2, 0, 2}, 0x02);
        row("write holding register 3", {1, 0x06, 0, 3, 0, 0}, 0x02);
        row("address 0xFFFF", {1, 0x02, 0xFF, 0xFF, 0, 1}, 0x02);
        row("no coils", {1, 0x01, 0, 0, 0, 0}, 0x03);
        row("2001 inputs", {1, 0x02, 0, 0, 0x07, 0xD1}, 0x03);
        row("coil value 0x1234", {1, 0x05, 0, 0, 0x12, 0x34}, 0x03);
        row("byte count not the quantity's", {1, 0x0F, 0, 0, 0, 9, 1, 0xFF}, 0x03);
        row("directions 8", {1, 0x06, 0, 0, 0, 8}, 0x03);
        row("high byte 0x100", {1, 0x10, 0, 1, 0, 2, 4, 0, 0, 1, 0}, 0x03);
        row("coil of an input port", {1, 0x05, 0, 9, 0xFF, 0x00}, 0x02);
        row("coils reaching an input port", {1, 0x0F, 0, 6, 0, 4, 1, 0x0F}, 0x02);
    }

    void refusalsTouchNoCard()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, exception);
        QVERIFY(serve());
        Client client = connectTo(m_port);
        QVERIFY(client);
        // Port 0 an output, so that only port 1's coils are refused.
        QCOMPARE(modbus_write_register(client.get(), 0, 0b001), 1);
        const uint64_t writes = QSimCardWriteCount(kCard1);
        const uint32_t directions = QSimDirectionMask(kCard1);

        QCOMPARE(exceptionFor(client.get(), request), exception);
        QCOMPARE(QSimCardWriteCount(kCard1), writes);
        QCOMPARE(QSimDirectionMask(kCard1), directions);
        QVERIFY(answers(client.get()));
    }

    // Requests sent back to back, in one segment and split mid-frame, are answered one by one
    // in the order they came, each seeing the ones before.
    void requestsAnsweredInArrivalOrder()
    {
        QVERIFY(serve());
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(raw.waitForConnected());
        const QByteArray requests = QByteArray::fromHex("000100000006010600000001"   // port 0 out
                                                        "000200000006010500020000"   // coil 2 off
                                                        "000300000006010100000008"   // coils 0-7
                                                        "000400000006010400000001"); // lines 0-15
        raw.write(requests.left(30));
        QVERIFY(raw.waitForBytesWritten());
        QTest::qWait(50);
        raw.write(requests.mid(30));
        QByteArray replies;
        const QByteArray expected = QByteArray::fromHex("000100000006010600000001"
                                                        "000200000006010500020000"
                                                        "000300000004010101fb"
                                                        "000400000005010402fffb");
        QDeadlineTimer deadline(10000);
        while (replies.size() < expected.size() && !deadline.hasExpired())
            if (raw.waitForReadyRead(100))
                replies += raw.readAll();
        QCOMPARE(replies.toHex(), expected.toHex());
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0xFFFFFBu);
    }

    void readOnlyRefusesEveryWrite()
    {
        QVERIFY(serve({QStringLiteral("--read-only")}));
        Client client = connectTo(m_port);
        QVERIFY(client);
        const uint64_t writes = QSimCardWriteCount(kCard1);
        const uint8_t bits[2] = {0, 0};
        const uint16_t registers[3] = {7, 0, 0};
        const std::vector<std::pair<const char *, int>> attempts = {
            {"0x05", modbus_write_bit(client.get(), 0, 0)},
            {"0x0F", modbus_write_bits(client.get(), 0, 2, bits)},
            {"0x06", modbus_write_register(client.get(), 0, 7)},
            {"0x10", modbus_write_registers(client.get(), 0, 3, registers)},
        };
        for (const auto &[function, result] : attempts) {
            QVERIFY2(result == -1, function);
        }
        QCOMPARE(exceptionFor(client.get(), QByteArray::fromHex("0106000000ff")), 0x01);
        QCOMPARE(QSimCardWriteCount(kCard1), writes);
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
        QVERIFY(answers(client.get()));
        uint16_t directions = 99;
        QCOMPARE(modbus_read_registers(client.get(), 0, 1, &directions), 1);
        QCOMPARE(directions, uint16_t(0));
    }

    // A pulled card takes its handle along: from the first request after the pull its unit
    // answers server failure (0x04), so that no write that reached nothing is answered as done,
    // until the card is back and the server has opened it again. Each is said once.
    void aPulledCardIsRefusedUntilItIsBack()
    {
        QVERIFY(serve());
        Client unit1 = connectTo(m_port, 1);
        Client unit2 = connectTo(m_port, 2);
        QVERIFY(unit1 && unit2);
        QCOMPARE(modbus_write_register(unit1.get(), 0, 0b001), 1);
        QSimDetach(kCard1);
        const char *requests[] = {
            "010500000000",               // coil 0 off
            "010f000000080100",           // coils 0-7
            "010600010000",               // register 1, waiting for register 2
            "010600020000",               // register 2: drives the word
            "010600000007",               // the directions
            "011000000003060007abcd0012", // all three
            "010200000018",               // the lines
            "010400000002",
            "010100000018", // the latch
            "010300000003",
        };
        for (const char *request : requests)
            QVERIFY2(exceptionFor(unit1.get(), QByteArray::fromHex(request)) == 0x04, request);
        QVERIFY(answers(unit2.get()));
        QCOMPARE(logHolding("card 1 is gone").count("card 1 is gone"), 1);

        QSimAttach(kCard1);
        QVERIFY2(logHolding("card 1 is back").contains("card 1 is back and opened again"),
                 m_log.constData());
        QSimHolderInfo holder{};
        QCOMPARE(QSimHolder(kCard1, &holder), int(QSIM_HOLDER_HELD));
        QCOMPARE(qint64(holder.pid), m_server->processId());
        QSimSetInputLevels(kCard1, 0x5AA55A);
        uint16_t lines[2];
        QCOMPARE(modbus_read_input_registers(unit1.get(), 0, 2, lines), 2);
        QCOMPARE(uint32_t(lines[1]) << 16 | lines[0], 0x5AA55Au);
        // Opened afresh: every port an input until a client says otherwise.
        QCOMPARE(exceptionFor(unit1.get(), QByteArray::fromHex("010500000000")), 0x02);
        QCOMPARE(modbus_write_register(unit1.get(), 0, 0b001), 1);
        QCOMPARE(modbus_write_bit(unit1.get(), 0, 0), 1);
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0xFFFFFEu);
        QCOMPARE(m_log.count("card 1 is gone"), 1);
    }

    void allowChecksThePeer_data()
    {
        QTest::addColumn<QStringList>("allow");
        QTest::addColumn<bool>("served");
        QTest::newRow("outside 10.0.0.0/8") << QStringList{"10.0.0.0/8"} << false;
        QTest::newRow("outside one address") << QStringList{"192.168.1.7"} << false;
        QTest::newRow("inside 127.0.0.0/8") << QStringList{"127.0.0.0/8"} << true;
        QTest::newRow("inside the second network")
            << QStringList{"10.0.0.0/8", "127.0.0.1/32"} << true;
    }

    void allowChecksThePeer()
    {
        QFETCH(QStringList, allow);
        QFETCH(bool, served);
        QStringList options;
        for (const QString &network : allow)
            options << QStringLiteral("--allow") << network;
        QVERIFY(serve(options));
        Client client = connectTo(m_port);
        QVERIFY(client); // the connection is taken, then closed at once when refused
        QCOMPARE(answers(client.get()), served);
        const QByteArray log = logHolding(served ? "connected" : "refused");
        QCOMPARE(log.contains("127.0.0.1:"), true);
        QCOMPARE(log.contains("refused: not in --allow"), !served);
    }

    void badFramesCloseOnlyTheirConnection_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("protocol id 1") << QByteArray::fromHex("000100010006010200000018");
        QTest::newRow("length 0") << QByteArray::fromHex("00010000000001");
        QTest::newRow("length 1: no function") << QByteArray::fromHex("00010000000101");
        QTest::newRow("length 300")
            << QByteArray::fromHex("00010000012c0102") + QByteArray(298, '\0');
        QTest::newRow("read with a byte too many")
            << QByteArray::fromHex("00010000000701020000001800");
        QTest::newRow("coils whose byte count overruns")
            << QByteArray::fromHex("000100000008010f0000000804ff");
        QTest::newRow("line noise") << QByteArray("GET / HTTP/1.0\r\n\r\n");
        // An exception's function code is never a request's; answering it would only echo it.
        QTest::newRow("function 0x81") << QByteArray::fromHex("00010000000601810000 0001");
        QTest::newRow("function 0xff") << QByteArray::fromHex("000100000002 01ff");
    }

    void badFramesCloseOnlyTheirConnection()
    {
        QFETCH(QByteArray, frame);
        QVERIFY(serve());
        Client other = connectTo(m_port);
        QVERIFY(other);
        // A frame begun and never finished holds nobody up.
        QTcpSocket slow;
        slow.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(slow.waitForConnected());
        slow.write(QByteArray::fromHex("0001000000"));
        QVERIFY(slow.waitForBytesWritten());
        QVERIFY(answers(other.get()));

        QTcpSocket bad;
        bad.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(bad.waitForConnected());
        bad.write(frame);
        QVERIFY(bad.state() == QAbstractSocket::UnconnectedState || bad.waitForDisconnected(5000));
        QVERIFY(bad.readAll().isEmpty());
        QVERIFY(answers(other.get()));
        QCOMPARE(slow.state(), QAbstractSocket::ConnectedState);
        const QByteArray log = logHolding("closed: malformed");
        QVERIFY(log.contains("closed: malformed"));
        QVERIFY(!log.contains("GET"));
    }

    void atMostSixteenClients()
    {
        QVERIFY(serve());
        std::vector<Client> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(connectTo(m_port));
            QVERIFY(answers(clients.back().get()));
        }
        Client seventeenth = connectTo(m_port);
        QVERIFY(seventeenth);
        QVERIFY(!answers(seventeenth.get()));
        QVERIFY(logHolding("refused: 16 clients already").contains("refused: 16 clients already"));
        for (const Client &client : clients)
            QVERIFY(answers(client.get()));

        // A place set free is taken again.
        clients.pop_back();
        logHolding("closed by the client");
        Client next = connectTo(m_port);
        QVERIFY(answers(next.get()));
    }

    // Out of descriptors, the server neither gives up accepting nor spins: connections it has
    // no descriptor for are closed at once, and once clients have left a newcomer is served.
    void runningOutOfDescriptorsNeitherStopsNorSpins()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' checks of a C++ object's type read its memory through a pipe, which a
        // process without a descriptor free cannot make: they report every such object as bad.
        QSKIP("a sanitizer cannot check a process that is out of descriptors");
#endif
        m_maxFiles = 16;
        QVERIFY(serve());
        const qint64 pid = m_server->processId();
        std::vector<int> clients;
        for (int i = 0; i < 24; ++i) {
            const int fd = connectRaw(m_port);
            QVERIFY(fd >= 0);
            clients.push_back(fd);
        }
        QVERIFY(logHolding("out of descriptors").contains("out of descriptors"));
        const double cpu = cpuSeconds(pid);
        QTest::qWait(1000);
        const double spent = cpuSeconds(pid) - cpu;
        QVERIFY2(spent < 0.25, QByteArray::number(spent).constData());

        for (const int fd : clients)
            ::close(fd);
        bool served = false;
        for (int attempt = 0; attempt < 20 && !served; ++attempt) {
            Client next = connectTo(m_port);
            served = answers(next.get());
            if (!served)
                QTest::qWait(250);
        }
        QVERIFY2(served, m_log.right(600).constData());
        QCOMPARE(m_log.count("out of descriptors"), 1);
    }

    // A peer that resets its connection before the server takes it is still named.
    void aPeerThatResetsAtOnceIsNamed()
    {
        QVERIFY(serve());
        const pid_t pid = pid_t(m_server->processId());
        ::kill(pid, SIGSTOP); // so that the reset comes before the server accepts
        const int fd = connectRaw(m_port);
        sockaddr_in local{};
        socklen_t size = sizeof local;
        const bool named = ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0;
        const linger reset = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        ::kill(pid, SIGCONT);
        QVERIFY(fd >= 0 && named);
        const QByteArray peer = "127.0.0.1:" + QByteArray::number(ntohs(local.sin_port)) + ' ';
        QVERIFY2(logHolding(peer, 2).count(peer) == 2, m_log.constData());
        QVERIFY(!m_log.contains(" :0 "));
    }

    // A client that sends without ever reading its replies fills its buffers and is dropped;
    // the others are answered meanwhile, and the server holds no more memory for it.
    void aClientThatReadsNoRepliesHoldsUpNobody()
    {
        QVERIFY(serve());
        const qint64 pid = m_server->processId();
        Client other = connectTo(m_port);
        QVERIFY(answers(other.get()));
        const qint64 resident = residentKiB(pid);

        const int greedy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(greedy, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(greedy, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(greedy, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        ::fcntl(greedy, F_SETFL, O_NONBLOCK);
        const QByteArray requests = QByteArray::fromHex("000100000006010200000018").repeated(64);
        qint64 sent = 0;
        bool dropped = false;
        QDeadlineTimer deadline(20000);
        while (!dropped && !deadline.hasExpired()) {
            const qint64 at = sent % requests.size(); // a send may take part of the requests
            const ssize_t n = ::send(greedy, requests.constData() + at,
                                     size_t(requests.size() - at), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                dropped = true;
            else
                QVERIFY(answers(other.get()));
            dropped = dropped || m_log.contains("reply not taken");
            pullLog(0);
        }
        ::close(greedy);
        QVERIFY2(dropped, QByteArray::number(sent).constData());
        // Nor does the system hold megabytes of its requests and replies for it.
        QVERIFY2(sent < 1024 * 1024, QByteArray::number(sent).constData());
        QVERIFY(logHolding("reply not taken").contains("reply not taken"));
        QVERIFY(answers(other.get()));
        const qint64 grown = residentKiB(pid) - resident;
        QVERIFY2(grown < 4096, QByteArray::number(grown).constData());
    }

    void idleClientIsClosed()
    {
        QVERIFY(serve({QStringLiteral("--idle"), QStringLiteral("0.3")}));
        Client quiet = connectTo(m_port);
        QVERIFY(answers(quiet.get()));
        QVERIFY(logHolding("closed: idle").contains("closed: idle"));
        QVERIFY(!answers(quiet.get()));
    }

    // Standard error a pipe that nobody reads (serve 2>&1 | less, the reader gone away): the log
    // waits for nobody. Clients are served and SIGTERM stops the server while the pipe is full;
    // once the pipe is read again, the log says how many lines it dropped.
    void aStalledLogReaderHoldsUpNothing()
    {
        // Blocking at the server's end, as a shell's pipe is; the test reads without waiting.
        QCOMPARE(::pipe2(m_logPipe, O_CLOEXEC), 0);
        ::fcntl(m_logPipe[0], F_SETFL, O_NONBLOCK);
        ::fcntl(m_logPipe[1], F_SETPIPE_SZ, 4096); // the smallest pipe: a few lines fill it
        const auto connectAndLeave = [this](int times) {
            for (int i = 0; i < times; ++i) {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, m_port);
                if (!socket.waitForConnected(2000))
                    return; // the server takes no more: stalled enough
                socket.disconnectFromHost();
            }
        };
        const auto stall = [&] {
            // Each connection is two lines of log; together far more than the pipe holds. The
            // server may still be working through them (and refusing past 16 at once): a client
            // gets a few tries.
            connectAndLeave(300);
            for (int attempt = 0; attempt < 20; ++attempt) {
                Client client = connectTo(m_port);
                if (answers(client.get()))
                    return true;
                QTest::qWait(250);
            }
            return false;
        };

        QVERIFY(serve());
        QVERIFY2(stall(), "no answer while the log was stalled");
        QTest::qWait(200);
        pullLog(0); // the reader is back
        connectAndLeave(1);
        const QByteArray log = logHolding("log lines dropped");
        static const QRegularExpression dropped(QStringLiteral("karvex: (\\d+) log lines dropped"));
        const QRegularExpressionMatch match = dropped.match(QString::fromUtf8(log));
        QVERIFY2(match.hasMatch() && match.captured(1).toInt() > 0, log.right(400).constData());

        QVERIFY2(stall(), "no answer while the log was stalled again");
        ::kill(pid_t(m_server->processId()), SIGTERM);
        QVERIFY2(m_server->waitForFinished(5000), "SIGTERM did not stop the server");
        QCOMPARE(m_server->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_server->exitCode(), 0);
        QSimHolderInfo holder{};
        QVERIFY(QSimHolder(kCard1, &holder) != 1);
    }

    void sigtermClosesEveryCard()
    {
        QVERIFY(serve());
        Client client = connectTo(m_port, 2);
        QCOMPARE(modbus_write_register(client.get(), 0, 0b111), 1);
        QSimHolderInfo holder{};
        QVERIFY(QSimHolder(kCard1, &holder) == QSIM_HOLDER_HELD &&
                QSimHolder(kCard2, &holder) == QSIM_HOLDER_HELD);

        QCOMPARE(stopServer(), 0);
        QVERIFY(QSimHolder(kCard1, &holder) != QSIM_HOLDER_HELD);
        QVERIFY(QSimHolder(kCard2, &holder) != QSIM_HOLDER_HELD);
        QCOMPARE(QSimDirectionMask(kCard2), 0u); // closing made every port an input again
        QCOMPARE(QSimOpenHandleCount(), 0u);
        QVERIFY(m_log.contains("stopped: closing the cards"));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        QTest::newRow("listen without port") << QStringList{"--listen", "127.0.0.1:x"} << "port";
        QTest::newRow("listen bad address") << QStringList{"--listen", "nohost:80"} << "no address";
        QTest::newRow("allow bad network") << QStringList{"--allow", "10.0.0.0/33"} << "no network";
        QTest::newRow("card 9") << QStringList{"--cards", "1,9"} << "cards are numbered 1 to 8";
        QTest::newRow("idle 0") << QStringList{"--idle", "0"} << "--idle";
        QTest::newRow("allow nothing") << QStringList{"--allow", ""} << "no network";
        QTest::newRow("cards empty") << QStringList{"--cards", ""} << "--cards";
        QTest::newRow("cards only commas") << QStringList{"--cards", ","} << "--cards";
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        QProcess process;
        process.setProcessEnvironment(m_bench.environment());
        const uint64_t head = QSimEventHead();
        process.start(QStringLiteral(KARVEX_PROGRAM),
                      QStringList{QStringLiteral("serve")} + arguments);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(QString::fromUtf8(process.readAllStandardError()).contains(says));
        QCOMPARE(QSimEventHead(), head);
    }

    // [::] is every address of both families, as dual-stack servers take it; an IPv4 client is
    // logged by its IPv4 address.
    void anyIPv6AddressTakesIPv4Clients()
    {
        const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        const bool ipv6 =
            probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0;
        if (probe >= 0)
            ::close(probe);
        if (!ipv6)
            QSKIP("this machine has no IPv6: a socket of [::] cannot be bound");
        QVERIFY(serve({}, QStringLiteral("[::]:0")));
        QVERIFY(m_log.contains("listening on [::]:"));
        Client v4 = connectTo(m_port);
        QVERIFY(answers(v4.get()));
        QVERIFY(logHolding("127.0.0.1:").contains("127.0.0.1:"));
        Client v6(modbus_new_tcp_pi("::1", QByteArray::number(m_port).constData()));
        modbus_set_slave(v6.get(), 1);
        QCOMPARE(modbus_connect(v6.get()), 0);
        QVERIFY(answers(v6.get()));
        QVERIFY(!m_log.contains("::ffff:"));
    }

    void aCardMissingFromCardsIsRefused()
    {
        QProcess process;
        process.setProcessEnvironment(m_bench.environment());
        process.start(QStringLiteral(KARVEX_PROGRAM),
                      {QStringLiteral("serve"), QStringLiteral("--listen"),
                       QStringLiteral("127.0.0.1:0"), QStringLiteral("--cards"),
                       QStringLiteral("1,3")});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY(process.readAllStandardError().contains("card 3 could not be opened"));
        QSimHolderInfo holder{};
        QVERIFY(QSimHolder(kCard1, &holder) != QSIM_HOLDER_HELD);
    }

    // Lines that something outside holds low fail the opening check; without it (or read-only)
    // the card is served with nothing driven, and a port made an output goes on at the levels
    // its lines read.
    void inputsInUse_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("--no-check") << "--no-check";
        QTest::newRow("--read-only") << "--read-only";
    }

    void inputsInUse()
    {
        QFETCH(QString, option);
        QSimDetach(kCard2);
        QSimSetInputLevels(kCard1, 0x00FF0F);
        const auto [status, log] = serveToTheEnd();
        QCOMPARE(status, 1);
        QVERIFY(log.contains(QStringLiteral("it failed the opening check")));

        const uint64_t writes = QSimCardWriteCount(kCard1);
        const uint64_t head = QSimEventHead();
        QVERIFY(serve({option}));
        Client unit1 = connectTo(m_port, 1);
        QVERIFY(unit1);
        uint16_t lines[2];
        QCOMPARE(modbus_read_input_registers(unit1.get(), 0, 2, lines), 2);
        QCOMPARE(uint32_t(lines[1]) << 16 | lines[0], 0x00FF0Fu);
        QCOMPARE(QSimCardWriteCount(kCard1), writes);
        for (uint64_t seq = head + 1; seq <= QSimEventHead(); ++seq) {
            QSimEvent e{};
            QVERIFY(QSimEventAt(seq, &e));
            QVERIFY(e.kind != QSIM_EV_DIRECTION && e.kind != QSIM_EV_WRITE);
        }
        if (option != u"--no-check")
            return;
        QCOMPARE(modbus_write_register(unit1.get(), 0, 0b001), 1);
        QCOMPARE(QSimLineLevels(kCard1), 0x00FF0Fu);
        QCOMPARE(modbus_write_bit(unit1.get(), 1, 0), 1);
        QCOMPARE(QSimLineLevels(kCard1), 0x00FF0Du);
    }

    // A card that a killed program left with port 1 driving: without the check the server tells
    // port 1 as an output, and a client that adds port 0 keeps port 1 driving what it drove.
    void noCheckKeepsAPortLeftDriving()
    {
        QSimDetach(kCard2);
        QVERIFY(SimCards::leftDriving(1, 0b010, 0x00AB00));
        QCOMPARE(QSimLineLevels(kCard1), 0xFFABFFu);

        QVERIFY(serve({QStringLiteral("--no-check")}));
        Client unit1 = connectTo(m_port, 1);
        QVERIFY(unit1);
        uint16_t registers[3] = {};
        QCOMPARE(modbus_read_registers(unit1.get(), 0, 3, registers), 3);
        QCOMPARE(registers[0], uint16_t(0b010));
        QCOMPARE(uint32_t(registers[2]) << 16 | registers[1], 0xFFABFFu);
        QCOMPARE(modbus_write_register(unit1.get(), 0, registers[0] | 0b001), 1);
        QCOMPARE(QSimDirectionMask(kCard1), 0b011u);
        QCOMPARE(QSimLineLevels(kCard1), 0xFFABFFu);
    }

    // Cards that do not answer because a program holds them: serve says which and who.
    void saysWhoHoldsACard()
    {
        QSimDetach(kCard2);
        const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, kCard1);
        QVERIFY(handle != 0);
        const auto release = qScopeGuard([handle] { QAPIExtCloseCard(handle); });
        const auto [status, err] = serveToTheEnd();
        QCOMPARE(status, 1);
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^karvex serve: no card answers: card 1 is held by \\S+ "
                                    "\\(pid %1\\)\\n$")
                         .arg(QCoreApplication::applicationPid()))
                     .match(err)
                     .hasMatch(),
                 qPrintable(err));
    }

    void mbpollReadsAndWrites()
    {
        const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
        if (mbpoll.isEmpty())
            QSKIP("mbpoll is not installed (scripts/setup installs it)");
        QVERIFY(serve());
        QSimSetInputLevels(kCard1, 0x00F00F);
        const QStringList where = {QStringLiteral("-p"), QString::number(m_port),
                                   QStringLiteral("127.0.0.1")};
        QProcess read;
        // -0: addresses from 0; -1: one poll; -t 1: discrete inputs.
        read.start(mbpoll, QStringList{"-m", "tcp", "-a", "1", "-0", "-1", "-t", "1", "-r", "0",
                                       "-c", "24"} +
                               where);
        QVERIFY(read.waitForFinished(20000));
        QCOMPARE(read.exitCode(), 0);
        const QString out = QString::fromUtf8(read.readAllStandardOutput());
        static const QRegularExpression value(QStringLiteral("\\[(\\d+)\\]:\\s+(\\d)"));
        uint32_t lines = 0;
        int seen = 0;
        for (auto it = value.globalMatch(out); it.hasNext(); ++seen) {
            const QRegularExpressionMatch m = it.next();
            lines |= m.captured(2).toUInt() << m.captured(1).toUInt();
        }
        QCOMPARE(seen, 24);
        QCOMPARE(lines, 0x00F00Fu);

        Client client = connectTo(m_port);
        QCOMPARE(modbus_write_register(client.get(), 0, 0b001), 1);
        QProcess write;
        write.start(mbpoll, QStringList{"-m", "tcp", "-a", "1", "-0", "-t", "0", "-r", "5"} +
                                where + QStringList{"0"});
        QVERIFY(write.waitForFinished(20000));
        QCOMPARE(write.exitCode(), 0);
        QCOMPARE(QSimOutputLatch(kCard1) & 0xFFFFFF, 0xFFFFDFu);
        QCOMPARE(QSimLineLevels(kCard1) & 0xFF, 0xDFu);
    }
};

QTEST_GUILESS_MAIN(TestKarvexServe)
#include "tst_karvexserve.moc"
