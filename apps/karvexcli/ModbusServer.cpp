/*
 * Serves the cards over Modbus TCP on one thread. The Listener passes each accepted descriptor to
 * accept, which admits it against --allow and kMaxClients, makes it non-blocking and watches it
 * with a QSocketNotifier. readFrom gathers bytes in the client's fixed buffer and cuts out whole
 * MBAP frames. answer picks the unit by unit id and either refuses or calls reply, which checks
 * the request and moves data between the card and the one libmodbus mapping that every client
 * shares; libmodbus then writes the reply to the descriptor set on its context for that call only.
 * A timer sweeps idle clients, and drop closes and frees them.
 */
#include "ModbusServer.h"

#include <karvex/qlib32.h>

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes 0-1 are the transaction id, 2-3 the protocol id, 4-5 the length and 6 the unit id; the PDU
// starts at byte 7.
constexpr int kHeader = 7;                            // the MBAP header, unit id included
constexpr int kMaxAdu = MODBUS_TCP_MAX_ADU_LENGTH;    // 260
// 260 - 7 + 1 = 254: the length field counts from the unit id, so a full ADU carries 253 PDU bytes
// plus the unit id.
constexpr int kMaxMbapLength = kMaxAdu - kHeader + 1; // unit id and PDU
constexpr int kInputRegisters = 2;
// Holding register 0 is the output-port mask, register 1 the latch's low 16 bits, and register 2
// its next 8 bits.
constexpr int kHoldingRegisters = 3;

// Only these eight functions are served; answer refuses any other as an illegal function.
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

// Big-endian, as Modbus sends words: bytes 0x01 0x02 give 0x0102, which is 258.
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
    // Checked first so that pdu[0] is never read from an empty PDU.
    if (length < 1)
        return false;
    switch (pdu[0]) {
    case ReadCoils:
    case ReadDiscreteInputs:
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case WriteSingleCoil:
    case WriteSingleRegister:
        // The function byte, two address bytes, and two bytes of quantity or value.
        return length == 5;
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
        // Function, address, quantity, a byte count at pdu[5], then that many data bytes: 10 coils
        // take 2 data bytes, so the PDU is 8 long. The length >= 6 test comes first, so pdu[5] is
        // read only when it is present.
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
    // The two single writes, whose count reply fixes at 1.
    default:
        return 1;
    }
}

int tableSize(quint8 function)
{
    // Coils and discrete inputs have one bit per line of the card; the default covers
    // holding-register reads and register writes.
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

// The ports (bit n: port n) that lines first to first + count - 1 belong to.
quint32 portsOf(int first, int count)
{
    quint32 ports = 0;
    // Line L sets bit L / kLinesPerPort, so a range that crosses a port boundary marks both ports.
    for (int line = first; line < first + count; ++line)
        ports |= 1u << (line / karvex::kLinesPerPort);
    return ports;
}

// An IPv4 peer reaching an IPv6 socket shows as ::ffff:a.b.c.d; --allow names it as IPv4.
QHostAddress plain(const QHostAddress &address)
{
    bool isV4 = false;
    // toIPv4Address succeeds for a plain IPv4 address and for an IPv4-mapped IPv6 one, so both
    // come out as IPv4, and isInSubnet, which does not match across protocols, can compare them
    // with IPv4 networks.
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

QString hostAndPort(const QHostAddress &address, quint16 port)
{
    // The brackets keep the port's colon apart from the colons of an IPv6 address: ::1 with port
    // 502 gives [::1]:502.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

// Hands over each connection as its descriptor, without a QTcpSocket: a request then costs one
// read and one send, and a reply never waits in a buffer of Qt's.
class ModbusServer::Listener : public QTcpServer
{
public:
    // Parented to the server, so it is destroyed along with the server.
    Listener(ModbusServer *server) : QTcpServer(server), m_server(server) {}

protected:
    // Overriding this skips QTcpServer's queue of pending sockets. From here on the descriptor
    // belongs to ModbusServer, which closes it on refusal, in drop or in the destructor.
    void incomingConnection(qintptr fd) override { m_server->accept(fd); }

private:
    ModbusServer *m_server;
};

// The mapping starts every table at address 0: kLinesPerCard coils and discrete inputs, three
// holding registers and two input registers. It is shared by every unit and client, and reply
// fills it just before each reply.
ModbusServer::ModbusServer(const Settings &settings, std::function<void(const QString &)> log,
                           QObject *parent)
    : QObject(parent), m_settings(settings), m_log(std::move(log)), m_server(new Listener(this)),
      m_idleSweep(new QTimer(this)),
      // A context only to build and send replies: it never connects, and its sockets are ours.
      m_context(modbus_new_tcp("127.0.0.1", 0)),
      m_mapping(modbus_mapping_new_start_address(0, karvex::kLinesPerCard, 0, karvex::kLinesPerCard,
                                                 0, kHoldingRegisters, 0, kInputRegisters))
{
    connect(m_idleSweep, &QTimer::timeout, this, &ModbusServer::closeIdle);
    // The sweep runs every quarter of the idle time, kept between 10 ms and 1 s, so a client is
    // dropped at most one sweep late. For example, 60000 ms gives 15000, held to 1000; 20 ms gives
    // 5, raised to 10.
    m_idleSweep->start(std::clamp(m_settings.idleMs / 4, 10, 1000));
}

ModbusServer::~ModbusServer()
{
    // Every client still connected is closed here, its notifier deleted before its descriptor is
    // closed.
    for (Client *client : std::as_const(m_clients)) {
        delete client->readable;
        ::close(client->fd);
        delete client;
    }
    modbus_mapping_free(m_mapping);
    modbus_free(m_context);
}

void ModbusServer::addUnit(int unitId, ModbusUnit *unit)
{
    // insert replaces any unit already under this id, and with it any low word that unit had
    // pending.
    m_units.insert(unitId, Unit{unit, std::nullopt});
}

bool ModbusServer::listen(const QHostAddress &address, quint16 port)
{
    // Without a context or a mapping nothing could be answered, so nothing is listened on;
    // errorString then names libmodbus.
    if (!m_context || !m_mapping)
        return false;
    return m_server->listen(address, port);
}

QString ModbusServer::errorString() const
{
    return m_context && m_mapping ? m_server->errorString()
                                  : QStringLiteral("libmodbus could not set up a context");
}

QHostAddress ModbusServer::address() const
{
    return m_server->serverAddress();
}

quint16 ModbusServer::port() const
{
    return m_server->serverPort();
}

void ModbusServer::accept(qintptr descriptor)
{
    const int fd = int(descriptor);
    sockaddr_storage name{};
    socklen_t size = sizeof name;
    QHostAddress address;
    quint16 port = 0;
    // If getpeername fails, the peer stays a null address with port 0; under a non-empty --allow
    // such a peer matches no network and is refused.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&name), &size) == 0) {
        address = QHostAddress(reinterpret_cast<const sockaddr *>(&name));
        // The port is in network byte order, and the address family decides which structure holds
        // it.
        port = ntohs(name.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(name).sin6_port
                                                : reinterpret_cast<sockaddr_in &>(name).sin_port);
    }
    const QString peer = hostAndPort(address, port);
    QString refusal;
    if (!allowed(address))
        refusal = QStringLiteral("not in --allow");
    else if (m_clients.size() >= kMaxClients)
        refusal = QStringLiteral("%1 clients already").arg(kMaxClients);
    // A refused descriptor is logged and closed at once and is never watched.
    if (!refusal.isEmpty()) {
        m_log(QStringLiteral("%1 refused: %2").arg(peer, refusal));
        ::close(fd);
        return;
    }
    // Non-blocking, so that a client that reads no replies is dropped rather than waited for.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // TCP_NODELAY sends each small reply at once rather than holding it back to join later data.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto *client = new Client;
    client->fd = fd;
    client->peer = peer;
    // Parented to the server; drop and the destructor delete it.
    client->readable = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    // The idle clock starts at connection, so a client that never sends anything is also dropped
    // after idleMs.
    client->sinceRequest.start();
    m_clients.append(client);
    m_log(QStringLiteral("%1 connected").arg(peer));
    // The lambda holds a bare Client pointer; drop disables the notifier before freeing the
    // client, so the lambda is not called with a freed client.
    connect(client->readable, &QSocketNotifier::activated, this,
            [this, client] { readFrom(client); });
}

bool ModbusServer::allowed(const QHostAddress &peer) const
{
    // With no --allow, every peer is admitted.
    if (m_settings.allowed.isEmpty())
        return true;
    const QHostAddress address = plain(peer);
    return std::any_of(m_settings.allowed.cbegin(), m_settings.allowed.cend(),
                       [&](const Network &network) { return address.isInSubnet(network); });
}

void ModbusServer::readFrom(Client *client)
{
    // One read a wake-up: a client that sends without pause waits its turn with the others.
    const ssize_t got = ::recv(client->fd, client->buffer.data() + client->filled,
                               client->buffer.size() - size_t(client->filled), 0);
    // 0 is an orderly close by the peer. The buffer never fills: after each pass at most one
    // partial frame, under 260 bytes, is kept, so every read has room for at least 261 of the 520
    // bytes.
    if (got == 0) {
        drop(client, QStringLiteral("closed by the client"));
        return;
    }
    // EAGAIN, EWOULDBLOCK and EINTR only mean there is nothing to read now, so the client stays.
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            drop(client, QStringLiteral("closed: the connection failed"));
        return;
    }
    client->filled += int(got);
    int at = 0;
    // Each pass takes one whole frame off the buffer; a partial frame waits for the next read.
    while (client->filled - at >= kHeader) {
        const quint8 *adu = client->buffer.data() + at;
        const int length = word(adu + 4);
        // A protocol id other than 0, or a length too short for a unit id and a function (under 2)
        // or longer than an ADU allows, leaves no way to find the next frame, so the client is
        // dropped.
        if (word(adu + 2) != 0 || length < 2 || length > kMaxMbapLength) {
            drop(client, QStringLiteral("closed: malformed frame"));
            return;
        }
        // The length counts from the unit id at byte 6, so a read request with length 6 is a
        // 12-byte frame.
        const int frame = kHeader - 1 + length;
        if (client->filled - at < frame)
            break;
        // Restarted only for a whole frame, so a client that trickles bytes without ever finishing
        // one still goes idle.
        client->sinceRequest.start();
        // drop frees the client, so nothing of it is touched afterwards.
        if (!answer(client, adu, frame)) {
            drop(client, QStringLiteral("closed: malformed frame or reply not taken"));
            return;
        }
        at += frame;
    }
    // The unread tail moves to the front, so the buffer holds at most one partial frame.
    std::copy(client->buffer.begin() + at, client->buffer.begin() + client->filled,
              client->buffer.begin());
    client->filled -= at;
}

bool ModbusServer::answer(Client *client, const quint8 *frame, int length)
{
    // wellFormed checks only what follows the 7-byte header, the PDU.
    if (!wellFormed(frame + kHeader, length - kHeader))
        return false;
    // libmodbus may look past a short request's end; a full-sized zeroed copy keeps it inside.
    std::array<quint8, kMaxAdu> adu{};
    std::copy(frame, frame + length, adu.begin());
    // The context writes to this client only for this answer and is detached afterwards, so no
    // reply can go to another client's descriptor.
    modbus_set_socket(m_context, client->fd);
    const quint8 function = adu[kHeader];
    // Byte 6 is the unit id.
    const auto unit = m_units.find(adu[kHeader - 1]);
    int sent;
    // An unknown unit gets the gateway-target exception before its function is looked at; with
    // --read-only, the four writes are refused as illegal functions.
    if (unit == m_units.end())
        sent = modbus_reply_exception(m_context, adu.data(), MODBUS_EXCEPTION_GATEWAY_TARGET);
    else if (!isServed(function) || (m_settings.readOnly && isWrite(function)))
        sent = modbus_reply_exception(m_context, adu.data(), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    else
        sent = reply(*unit, adu.data(), length);
    modbus_set_socket(m_context, -1);
    // The reply calls return the number of bytes sent, or -1. A reply the non-blocking socket will
    // not take fails, and the client is dropped.
    return sent > 0;
}

// Every check is made here, before libmodbus sees the request: on some of its own refusals it
// sleeps and drains the socket, which would stall every other client.
int ModbusServer::reply(Unit &unit, const quint8 *adu, int length)
{
    const quint8 *pdu = adu + kHeader;
    const quint8 function = pdu[0];
    const int address = word(pdu + 1);
    // A single write carries its value at pdu+3, not a quantity, so its count is 1.
    const bool single = function == WriteSingleCoil || function == WriteSingleRegister;
    const int count = single ? 1 : word(pdu + 3);
    const auto refuse = [&](unsigned int code) {
        return modbus_reply_exception(m_context, adu, code);
    };
    if (count < 1 || count > maxQuantity(function))
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // count coils need (count + 7) / 8 bytes, so 10 coils need 2. Together with wellFormed's
    // length check, this makes the data bytes cover every coil.
    if (function == WriteMultipleCoils && pdu[5] != (count + 7) / 8)
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // Two bytes for each register.
    if (function == WriteMultipleRegisters && pdu[5] != 2 * count)
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // A single coil is set by 0xFF00 and cleared by 0x0000; any other value is refused.
    if (function == WriteSingleCoil && word(pdu + 3) != 0xFF00 && word(pdu + 3) != 0)
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    // A range past the table's end is refused: holding registers from address 2 with count 2 would
    // need 4 of the 3. The address is at most 65535 and the count is bounded, so the sum cannot
    // overflow an int.
    if (address + count > tableSize(function))
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);

    ModbusUnit &card = *unit.unit;
    switch (function) {
    case ReadCoils:
    case ReadDiscreteInputs: {
        const bool coils = function == ReadCoils;
        // Coils answer with the latch, the word last written; discrete inputs answer with the
        // lines as read now.
        const quint32 bits = coils ? card.latch() : card.readLines();
        quint8 *table = coils ? m_mapping->tab_bits : m_mapping->tab_input_bits;
        // Only the requested range is filled; libmodbus reads the mapping at the request's
        // address.
        for (int line = address; line < address + count; ++line)
            table[line] = (bits >> line) & 1u;
        break;
    }
    case ReadInputRegisters: {
        const quint32 lines = card.readLines();
        m_mapping->tab_input_registers[0] = quint16(lines & 0xFFFFu);
        m_mapping->tab_input_registers[1] = quint16((lines >> 16) & 0xFFu);
        break;
    }
    case ReadHoldingRegisters: {
        const quint32 latch = card.latch();
        m_mapping->tab_registers[0] = quint16(card.outputPorts());
        // A low word waiting for register 2 is shown in its place, so a client reads back what it
        // wrote.
        m_mapping->tab_registers[1] = unit.pendingLow.value_or(quint16(latch & 0xFFFFu));
        m_mapping->tab_registers[2] = quint16((latch >> 16) & 0xFFu);
        break;
    }
    case WriteSingleCoil:
    case WriteMultipleCoils: {
        quint32 on = 0;
        if (function == WriteSingleCoil) {
            // The earlier check let through only 0xFF00 and 0, so a non-zero value here means on.
            on = word(pdu + 3) ? 1u : 0u;
        } else {
            // Coils arrive packed least significant bit first: coil i is bit i % 8 of data byte i
            // / 8.
            for (int i = 0; i < count; ++i)
                on |= quint32((pdu[6 + i / 8] >> (i % 8)) & 1u) << i;
        }
        // A coil on a port that is not an output is refused before anything is written.
        if ((portsOf(address, count) & ~card.outputPorts()) != 0)
            return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        // count ones shifted up to address: address 3 with count 2 gives 0x18.
        const quint32 mask = ((1u << count) - 1u) << address;
        // Lines outside the mask keep their latched value, and the card gets a single write.
        card.writeLatch((card.latch() & ~mask) | ((on << address) & mask));
        break;
    }
    case WriteSingleRegister:
    case WriteMultipleRegisters: {
        // Indexed by register number; an empty slot means that register was not written.
        std::array<std::optional<quint16>, kHoldingRegisters> written;
        for (int i = 0; i < count; ++i)
            written[size_t(address + i)] = single ? word(pdu + 3) : word(pdu + 6 + 2 * i);
        // Both values are checked before any change, so a refused write leaves the card and the
        // pending word as they were.
        if ((written[0] && *written[0] > karvex::kAllPorts) || (written[2] && *written[2] > 0xFFu))
            return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        if (written[1])
            unit.pendingLow = written[1];
        // The word first, then the directions: a port made an output drives the new value at
        // once rather than the old one for a moment.
        if (written[2]) {
            // Uses the pending low word if there is one, else the latch's own, so writing register
            // 2 alone keeps the low 16 lines.
            const quint32 low = unit.pendingLow.value_or(quint16(card.latch() & 0xFFFFu));
            card.writeLatch((quint32(*written[2]) << 16) | low);
            unit.pendingLow.reset();
        }
        if (written[0])
            card.setOutputPorts(*written[0]);
        break;
    }
    default:
        return refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    // libmodbus also stores a write's values in the mapping, but every read refills its range
    // first, so those values are never answered.
    return modbus_reply(m_context, adu, length, m_mapping);
}

void ModbusServer::drop(Client *client, const QString &why)
{
    // A client already dropped is no longer in the list, so a second drop does nothing.
    if (!m_clients.removeOne(client))
        return;
    m_log(QStringLiteral("%1 %2").arg(client->peer, why));
    // Called from the notifier's own signal: it goes once that returns, the descriptor now.
    client->readable->setEnabled(false);
    client->readable->deleteLater();
    ::close(client->fd);
    delete client;
}

void ModbusServer::closeIdle()
{
    // Copied because drop removes entries from m_clients during the loop.
    const QList<Client *> clients = m_clients;
    // idleMs / 1000.0 gives seconds: 60000 is logged as idle for 60 s.
    for (Client *client : clients)
        if (client->sinceRequest.hasExpired(m_settings.idleMs))
            drop(client, QStringLiteral("closed: idle for %1 s").arg(m_settings.idleMs / 1000.0));
}
