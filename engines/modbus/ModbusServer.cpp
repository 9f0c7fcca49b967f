#include "ModbusServer.h"

#include <karvex/qlib32.h>

#include <modbus.h>

#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kHeader = 7;                       // the MBAP header, unit id included
constexpr int kMaxAdu = ModbusServer::kMaxFrame; // 260
static_assert(kMaxAdu == MODBUS_TCP_MAX_ADU_LENGTH);
constexpr int kMaxMbapLength = kMaxAdu - kHeader + 1; // unit id and PDU
constexpr int kInputRegisters = 2;
constexpr int kHoldingRegisters = 3;
// How often a unit is asked whether its card is there: a card pulled and plugged in again is
// taken back about this soon, before another program can take it.
constexpr int kUnitWatchMs = 250;
// Connections taken a wake-up, so that a flood of them still lets the clients be served.
constexpr int kAcceptsAWakeUp = 32;
// How long the listener rests when a connection can be neither accepted nor turned away.
constexpr int kAcceptPauseMs = 1000;
// What the system holds for one client, each way, before the server has read or the client has
// taken it: some 250 requests or replies of the largest. A client that reads no replies is
// dropped once that much waits for it; unbounded, the system would let megabytes pile up first.
constexpr int kSocketBuffer = 64 * 1024;

enum Function : quint8 {
    ReadCoils = MODBUS_FC_READ_COILS,
    ReadDiscreteInputs = MODBUS_FC_READ_DISCRETE_INPUTS,
    ReadHoldingRegisters = MODBUS_FC_READ_HOLDING_REGISTERS,
    ReadInputRegisters = MODBUS_FC_READ_INPUT_REGISTERS,
    WriteSingleCoil = MODBUS_FC_WRITE_SINGLE_COIL,
    WriteSingleRegister = MODBUS_FC_WRITE_SINGLE_REGISTER,
    WriteMultipleCoils = MODBUS_FC_WRITE_MULTIPLE_COILS,
    WriteMultipleRegisters = MODBUS_FC_WRITE_MULTIPLE_REGISTERS,
};

quint16 word(const quint8 *at)
{
    return quint16((at[0] << 8) | at[1]);
}

bool isWrite(quint8 function)
{
    return function == WriteSingleCoil || function == WriteSingleRegister ||
           function == WriteMultipleCoils || function == WriteMultipleRegisters;
}

bool isServed(quint8 function)
{
    return isWrite(function) || function == ReadCoils || function == ReadDiscreteInputs ||
           function == ReadHoldingRegisters || function == ReadInputRegisters;
}

// Whether the PDU is as long as its function says. A frame that lies about its own length is
// no request to answer: its connection is closed.
bool wellFormed(const quint8 *pdu, int length)
{
    // A code with bit 7 set is an exception's, never a request's. An answer could only repeat it
    // (an exception is the request's code with bit 7 set), which reads as the exception to
    // another function; and two servers wired to each other would bounce it for ever.
    if (length < 1 || (pdu[0] & 0x80) != 0)
        return false;
    switch (pdu[0]) {
    case ReadCoils:
    case ReadDiscreteInputs:
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case WriteSingleCoil:
    case WriteSingleRegister:
        return length == 5;
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
        return length >= 6 && length == 6 + pdu[5];
    default:
        return true; // answered with "illegal function" whatever follows
    }
}

// The largest quantity a request may ask for, as the protocol bounds it.
int maxQuantity(quint8 function)
{
    switch (function) {
    case ReadCoils:
    case ReadDiscreteInputs:
        return MODBUS_MAX_READ_BITS;
    case ReadHoldingRegisters:
    case ReadInputRegisters:
        return MODBUS_MAX_READ_REGISTERS;
    case WriteMultipleCoils:
        return MODBUS_MAX_WRITE_BITS;
    case WriteMultipleRegisters:
        return MODBUS_MAX_WRITE_REGISTERS;
    default:
        return 1;
    }
}

int tableSize(quint8 function)
{
    switch (function) {
    case ReadCoils:
    case ReadDiscreteInputs:
    case WriteSingleCoil:
    case WriteMultipleCoils:
        return karvex::kLinesPerCard;
    case ReadInputRegisters:
        return kInputRegisters;
    default:
        return kHoldingRegisters;
    }
}

// What the protocol refuses in a well-formed request to a unit (an exception code), or 0: a
// quantity out of bounds, a byte count that does not match it, a coil set to neither on nor off,
// an address past the table.
int refusal(const quint8 *pdu, int address, int count)
{
    const quint8 function = pdu[0];
    if (count < 1 || count > maxQuantity(function))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (function == WriteMultipleCoils && pdu[5] != (count + 7) / 8)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (function == WriteMultipleRegisters && pdu[5] != 2 * count)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (function == WriteSingleCoil && word(pdu + 3) != 0xFF00 && word(pdu + 3) != 0)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (address + count > tableSize(function))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

// The ports (bit n: port n) that lines first to first + count - 1 belong to.
quint32 portsOf(int first, int count)
{
    quint32 ports = 0;
    for (int line = first; line < first + count; ++line)
        ports |= 1u << (line / karvex::kLinesPerPort);
    return ports;
}

// An IPv4 peer reaching an IPv6 socket shows as ::ffff:a.b.c.d; --allow and the log name it as
// IPv4.
QHostAddress plain(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// The socket address of address and port, and its size; 0 for an address of neither family.
socklen_t socketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &out)
{
    out = {};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(address.toIPv4Address());
        std::memcpy(&out, &v4, sizeof v4);
        return sizeof v4;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol &&
        address.protocol() != QAbstractSocket::AnyIPProtocol)
        return 0;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&v6.sin6_addr, bytes.c, sizeof bytes.c);
        const QString scope = address.scopeId();
        bool numbered = false;
        v6.sin6_scope_id = scope.toUInt(&numbered);
        if (!numbered && !scope.isEmpty())
            v6.sin6_scope_id = uint32_t(QNetworkInterface::interfaceIndexFromName(scope));
    }
    std::memcpy(&out, &v6, sizeof v6);
    return sizeof v6;
}

// The address and port of a socket address of either family.
std::pair<QHostAddress, quint16> addressOf(const sockaddr_storage &name)
{
    quint16 port = 0;
    if (name.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &name, sizeof v4);
        port = ntohs(v4.sin_port);
    } else if (name.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &name, sizeof v6);
        port = ntohs(v6.sin6_port);
    }
    return {QHostAddress(reinterpret_cast<const sockaddr *>(&name)), port};
}

QString host(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]").arg(address.toString())
               : address.toString();
}

// Deletes a notifier once the signal it may be inside of has returned.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

// A connection as a bare descriptor: libmodbus writes the replies straight to it, and a buffer of
// two frames bounds what one client can make the server hold. The descriptor is the client's.
struct ModbusServer::Client
{
    Client(int fd, QString peer) : fd(fd), peer(std::move(peer)) { sinceRequest.start(); }
    ~Client()
    {
        if (readable)
            readable->setEnabled(false);
        ::close(fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    int fd;
    QString peer;
    std::unique_ptr<QSocketNotifier, DeleteLater> readable;
    std::array<quint8, 2 * kMaxAdu> buffer{};
    int filled = 0;
    QElapsedTimer sinceRequest;
};

// A context only to build and send replies: it never connects, and its sockets are the clients'.
struct ModbusServer::Replies
{
    Replies()
        : context(modbus_new_tcp("127.0.0.1", 0)),
          table(modbus_mapping_new_start_address(0, karvex::kLinesPerCard, 0, karvex::kLinesPerCard,
                                                 0, kHoldingRegisters, 0, kInputRegisters))
    {
    }
    ~Replies()
    {
        modbus_mapping_free(table);
        modbus_free(context);
    }
    Replies(const Replies &) = delete;
    Replies &operator=(const Replies &) = delete;

    modbus_t *context;
    modbus_mapping_t *table;
};

QString hostAndPort(const QHostAddress &address, quint16 port)
{
    return QStringLiteral("%1:%2").arg(host(address)).arg(port);
}

ModbusServer::ModbusServer(const Settings &settings, std::function<void(const QString &)> log,
                           QObject *parent)
    : QObject(parent), m_settings(settings), m_log(std::move(log)),
      m_resumeAccepting(new QTimer(this)), m_sweep(new QTimer(this)), m_unitWatch(new QTimer(this)),
      m_replies(std::make_unique<Replies>())
{
    m_resumeAccepting->setSingleShot(true);
    connect(m_resumeAccepting, &QTimer::timeout, this, [this] { m_listening->setEnabled(true); });
    connect(m_sweep, &QTimer::timeout, this, &ModbusServer::sweep);
    m_sweep->start(std::clamp(m_settings.idleMs / 4, 10, 1000));
    connect(m_unitWatch, &QTimer::timeout, this, &ModbusServer::watchUnits);
    m_unitWatch->start(kUnitWatchMs);
}

ModbusServer::~ModbusServer()
{
    m_clients.clear();
    for (Refused &refused : m_refused)
        if (refused.untold > 0)
            tellUntold(refused);
    if (m_others.untold > 0)
        tellUntold(m_others);
    delete m_listening;
    for (const int fd : {m_listenFd, m_spareFd})
        if (fd >= 0)
            ::close(fd);
}

void ModbusServer::addUnit(int unitId, ModbusUnit *unit)
{
    m_units.insert(unitId, Unit{unit, std::nullopt});
}

bool ModbusServer::listen(const QHostAddress &address, quint16 port)
{
    if (!m_replies->context || !m_replies->table) {
        m_error = QStringLiteral("libmodbus could not set up a context");
        return false;
    }
    sockaddr_storage name{};
    const socklen_t size = socketAddress(address, port, name);
    if (size == 0) {
        m_error = QStringLiteral("no IPv4 or IPv6 address");
        return false;
    }
    const int fd = ::socket(name.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in6 v6{};
    std::memcpy(&v6, &name, std::min(sizeof v6, size_t(size)));
    // [::] takes IPv4 clients too, as QHostAddress::Any does; only an address of its own is
    // IPv6 alone.
    const bool bothFamilies = name.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    const int on = 1;
    const int off = 0;
    // The receive buffer is set here, for the connections to inherit before they are set up.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer) != 0 ||
        (bothFamilies && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr *>(&name), size) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    socklen_t bound = sizeof name;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&name), &bound);
    std::tie(m_address, m_port) = addressOf(name);
    m_listenFd = fd;
    m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_listening = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_listening, &QSocketNotifier::activated, this, &ModbusServer::acceptPending);
    return true;
}

QString ModbusServer::errorString() const
{
    return m_error;
}

QHostAddress ModbusServer::address() const
{
    return m_address;
}

quint16 ModbusServer::port() const
{
    return m_port;
}

void ModbusServer::acceptPending()
{
    for (int taken = 0; taken < kAcceptsAWakeUp; ++taken) {
        sockaddr_storage name{};
        socklen_t size = sizeof name;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&name), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            accepted(fd, name);
        else if (!acceptFailed(errno))
            return;
    }
}

// The peer is named from what accept gives: a peer that has already reset the connection can
// no longer be asked.
void ModbusServer::accepted(int fd, const sockaddr_storage &name)
{
    if (m_outOfDescriptors) {
        m_outOfDescriptors = false;
        m_log(QStringLiteral("descriptors free again: connections are served again"));
    }
    const auto [address, port] = addressOf(name);
    const QHostAddress peer = plain(address);
    if (!allowed(peer))
        refuse(fd, peer, hostAndPort(peer, port), QStringLiteral("not in --allow"));
    else if (m_clients.size() >= size_t(kMaxClients))
        refuse(fd, peer, hostAndPort(peer, port),
               QStringLiteral("%1 clients already").arg(kMaxClients));
    else
        adoptClient(fd, hostAndPort(peer, port));
}

bool ModbusServer::acceptFailed(int error)
{
    switch (error) {
    case EAGAIN:
        return false;
    case EINTR:
    // The connection failed before it was taken; the listener is fine.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    case EMFILE:
    case ENFILE:
        if (!m_outOfDescriptors) {
            m_outOfDescriptors = true;
            m_log(QStringLiteral("out of descriptors: new connections are closed at once until "
                                 "some are free"));
        }
        break;
    default:
        m_log(QStringLiteral("accepting connections failed (%1): trying again in %2 s")
                  .arg(QString::fromLocal8Bit(std::strerror(error)))
                  .arg(kAcceptPauseMs / 1000.0));
        m_listening->setEnabled(false);
        m_resumeAccepting->start(kAcceptPauseMs);
        return false;
    }
    // A connection left waiting would wake the server again at once, for ever: the spare is
    // given up for the moment it takes to accept the connection and close it.
    if (m_spareFd >= 0) {
        ::close(m_spareFd);
        sockaddr_storage name{};
        socklen_t size = sizeof name;
        const int fd =
            ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&name), &size, SOCK_CLOEXEC);
        const int acceptError = errno;
        if (fd >= 0) {
            const auto [address, port] = addressOf(name);
            const QHostAddress peer = plain(address);
            refuse(fd, peer, hostAndPort(peer, port), QStringLiteral("no descriptor free"));
        }
        m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (m_spareFd >= 0 && (fd >= 0 || acceptError == EAGAIN))
            return fd >= 0;
    }
    // Without a spare, the listener rests rather than wake the server for nothing.
    m_listening->setEnabled(false);
    m_resumeAccepting->start(kAcceptPauseMs);
    return false;
}

void ModbusServer::refuse(int fd, const QHostAddress &address, const QString &peer,
                          const QString &reason)
{
    ::close(fd);
    QString line = QStringLiteral("%1 refused: %2").arg(peer, reason);
    const auto same = std::find_if(m_refused.begin(), m_refused.end(),
                                   [&](const Refused &r) { return r.address == address; });
    Refused *refused = &m_others;
    if (same != m_refused.end()) {
        refused = &*same;
    } else if (m_refused.size() < size_t(kRefusedPeers)) {
        m_refused.push_back(Refused{address, {}, 0, reason});
        m_refused.back().told.start();
        m_log(line);
        return;
    } else if (!m_others.told.isValid()) {
        m_others.reason = reason;
        m_others.told.start();
        m_log(line + QStringLiteral("; more peers are refused than the log tells apart: the next "
                                    "are counted together"));
        return;
    }
    refused->reason = reason;
    if (!refused->told.hasExpired(m_settings.refusalLogMs)) {
        ++refused->untold;
        return;
    }
    if (refused->untold > 0)
        line += QStringLiteral(" (%1 more refused since)").arg(refused->untold);
    refused->untold = 0;
    refused->told.start();
    m_log(line);
}

void ModbusServer::tellUntold(Refused &refused)
{
    m_log(QStringLiteral("%1: %2 more refused in the last %3 s (%4)")
              .arg(&refused == &m_others ? QStringLiteral("other peers") : host(refused.address))
              .arg(refused.untold)
              .arg(qRound(refused.told.elapsed() / 1000.0))
              .arg(refused.reason));
    refused.untold = 0;
    refused.told.start();
}

bool ModbusServer::allowed(const QHostAddress &peer) const
{
    if (m_settings.allowed.isEmpty())
        return true;
    return std::any_of(m_settings.allowed.cbegin(), m_settings.allowed.cend(),
                       [&](const Network &network) { return peer.isInSubnet(network); });
}

void ModbusServer::adoptClient(int fd, const QString &peer)
{
    // Non-blocking, so that a client that reads no replies is dropped rather than waited for.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    auto owned = std::make_unique<Client>(fd, peer);
    Client *client = owned.get();
    client->readable.reset(new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this));
    m_clients.push_back(std::move(owned));
    m_log(QStringLiteral("%1 connected").arg(peer));
    connect(client->readable.get(), &QSocketNotifier::activated, this,
            [this, client] { readFrom(client); });
}

void ModbusServer::readFrom(Client *client)
{
    // One read a wake-up: a client that sends without pause waits its turn with the others.
    const ssize_t got = ::recv(client->fd, client->buffer.data() + client->filled,
                               client->buffer.size() - size_t(client->filled), 0);
    if (got == 0) {
        drop(client, QStringLiteral("closed by the client"));
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            drop(client, QStringLiteral("closed: the connection failed"));
        return;
    }
    client->filled += int(got);
    int at = 0;
    while (client->filled - at >= kHeader) {
        const quint8 *adu = client->buffer.data() + at;
        const int length = word(adu + 4);
        if (word(adu + 2) != 0 || length < 2 || length > kMaxMbapLength) {
            drop(client, QStringLiteral("closed: malformed frame"));
            return;
        }
        const int frame = kHeader - 1 + length;
        if (client->filled - at < frame)
            break;
        client->sinceRequest.start();
        switch (answer(client, adu, frame)) {
        case Outcome::Answered:
            break;
        case Outcome::Malformed:
            drop(client, QStringLiteral("closed: malformed frame"));
            return;
        case Outcome::NotTaken:
            drop(client, QStringLiteral("closed: reply not taken (the client reads no replies)"));
            return;
        }
        at += frame;
    }
    std::copy(client->buffer.begin() + at, client->buffer.begin() + client->filled,
              client->buffer.begin());
    client->filled -= at;
}

ModbusServer::Outcome ModbusServer::answer(Client *client, const quint8 *frame, int length)
{
    if (!wellFormed(frame + kHeader, length - kHeader))
        return Outcome::Malformed;
    // libmodbus may look past a short request's end; a full-sized zeroed copy keeps it inside.
    std::array<quint8, kMaxAdu> adu{};
    std::copy(frame, frame + length, adu.begin());
    modbus_t *context = m_replies->context;
    modbus_set_socket(context, client->fd);
    const quint8 function = adu[kHeader];
    const auto unit = m_units.find(adu[kHeader - 1]);
    int sent;
    if (unit == m_units.end())
        sent = modbus_reply_exception(context, adu.data(), MODBUS_EXCEPTION_GATEWAY_TARGET);
    else if (!isServed(function) || (m_settings.readOnly && isWrite(function)))
        sent = modbus_reply_exception(context, adu.data(), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    else
        sent = reply(*unit, adu.data(), length);
    modbus_set_socket(context, -1);
    return sent > 0 ? Outcome::Answered : Outcome::NotTaken;
}

// Every check is made here, before libmodbus sees the request: on some of its own refusals it
// sleeps and drains the socket, which would stall every other client.
int ModbusServer::reply(Unit &unit, const quint8 *adu, int length)
{
    const quint8 *pdu = adu + kHeader;
    const quint8 function = pdu[0];
    const int address = word(pdu + 1);
    const bool single = function == WriteSingleCoil || function == WriteSingleRegister;
    const int count = single ? 1 : word(pdu + 3);
    int code = refusal(pdu, address, count);
    if (code == 0) {
        // A card that is gone is said to be so: nothing is answered from what it was, nor as
        // done to it.
        if (!unit.unit->reachable())
            code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        else if (function == WriteSingleCoil || function == WriteMultipleCoils)
            code = writeCoils(unit, pdu, address, count);
        else if (function == WriteSingleRegister || function == WriteMultipleRegisters)
            code = writeRegisters(unit, pdu, address, count);
        else
            code = readTables(unit, function, address, count);
    }
    // What waited for a card that is gone is forgotten, as the card comes back opened afresh.
    if (code == MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE)
        unit.pendingLow.reset();
    return code != 0 ? modbus_reply_exception(m_replies->context, adu, unsigned(code))
                     : modbus_reply(m_replies->context, adu, length, m_replies->table);
}

int ModbusServer::readTables(Unit &unit, quint8 function, int address, int count)
{
    ModbusUnit &card = *unit.unit;
    modbus_mapping_t &table = *m_replies->table;
    switch (function) {
    case ReadCoils:
    case ReadDiscreteInputs: {
        const bool coils = function == ReadCoils;
        const std::optional<quint32> bits = coils ? card.latch() : card.readLines();
        if (!bits)
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        quint8 *bitTable = coils ? table.tab_bits : table.tab_input_bits;
        for (int line = address; line < address + count; ++line)
            bitTable[line] = (*bits >> line) & 1u;
        return 0;
    }
    case ReadInputRegisters: {
        const std::optional<quint32> lines = card.readLines();
        if (!lines)
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        table.tab_input_registers[0] = quint16(*lines & 0xFFFFu);
        table.tab_input_registers[1] = quint16((*lines >> 16) & 0xFFu);
        return 0;
    }
    case ReadHoldingRegisters: {
        const quint32 latch = card.latch();
        table.tab_registers[0] = quint16(card.outputPorts());
        table.tab_registers[1] = unit.pendingLow.value_or(quint16(latch & 0xFFFFu));
        table.tab_registers[2] = quint16((latch >> 16) & 0xFFu);
        return 0;
    }
    default:
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
}

int ModbusServer::writeCoils(Unit &unit, const quint8 *pdu, int address, int count)
{
    ModbusUnit &card = *unit.unit;
    quint32 on = 0;
    if (pdu[0] == WriteSingleCoil) {
        on = word(pdu + 3) ? 1u : 0u;
    } else {
        for (int i = 0; i < count; ++i)
            on |= quint32((pdu[6 + i / 8] >> (i % 8)) & 1u) << i;
    }
    if ((portsOf(address, count) & ~card.outputPorts()) != 0)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    const quint32 mask = ((1u << count) - 1u) << address;
    if (!card.writeLatch((card.latch() & ~mask) | ((on << address) & mask)))
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    return 0;
}

int ModbusServer::writeRegisters(Unit &unit, const quint8 *pdu, int address, int count)
{
    ModbusUnit &card = *unit.unit;
    const bool single = pdu[0] == WriteSingleRegister;
    std::array<std::optional<quint16>, kHoldingRegisters> written;
    for (int i = 0; i < count; ++i)
        written[size_t(address + i)] = single ? word(pdu + 3) : word(pdu + 6 + 2 * i);
    if ((written[0] && *written[0] > karvex::kAllPorts) || (written[2] && *written[2] > 0xFFu))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (written[1])
        unit.pendingLow = written[1];
    // The word first, then the directions: a port made an output drives the new value at once
    // rather than the old one for a moment.
    if (written[2]) {
        const quint32 low = unit.pendingLow.value_or(quint16(card.latch() & 0xFFFFu));
        unit.pendingLow.reset();
        if (!card.writeLatch((quint32(*written[2]) << 16) | low))
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    if (written[0] && !card.setOutputPorts(*written[0]))
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    return 0;
}

void ModbusServer::drop(Client *client, const QString &why)
{
    const auto it = std::find_if(m_clients.begin(), m_clients.end(),
                                 [client](const auto &owned) { return owned.get() == client; });
    if (it == m_clients.end())
        return;
    m_log(QStringLiteral("%1 %2").arg(client->peer, why));
    // Called from the notifier's own signal: it goes once that returns, the descriptor now.
    m_clients.erase(it);
}

void ModbusServer::sweep()
{
    std::vector<Client *> clients;
    for (const auto &client : m_clients)
        clients.push_back(client.get());
    for (Client *client : clients)
        if (client->sinceRequest.hasExpired(m_settings.idleMs))
            drop(client, QStringLiteral("closed: idle for %1 s").arg(m_settings.idleMs / 1000.0));

    const auto due = [this](const Refused &refused) {
        return refused.told.isValid() && refused.told.hasExpired(m_settings.refusalLogMs);
    };
    for (auto refused = m_refused.begin(); refused != m_refused.end();) {
        if (!due(*refused)) {
            ++refused;
        } else if (refused->untold > 0) {
            tellUntold(*refused);
            ++refused;
        } else {
            refused = m_refused.erase(refused);
        }
    }
    if (due(m_others)) {
        if (m_others.untold > 0)
            tellUntold(m_others);
        else
            m_others.told.invalidate();
    }
}

void ModbusServer::watchUnits()
{
    // A unit taking its card back may run the event loop, and with it this timer.
    if (m_watchingUnits)
        return;
    m_watchingUnits = true;
    const QList<int> ids = m_units.keys();
    for (const int id : ids) {
        Unit &unit = m_units[id];
        if (!unit.unit->reachable()) {
            unit.pendingLow.reset();
            unit.unit->recover();
        }
    }
    m_watchingUnits = false;
}
