// Fuzz target: the Modbus server's frame path. Up to four clients on socket pairs send requests,
// well built or not, in chunks of any size, to two fake cards that may be pulled, or fail on
// their next read or write. After each delivery every reply must be well formed and answer the
// client's next request in order, a malformed frame must get no reply and close its connection,
// and the cards must have been touched only by the requests that were answered as doing so: no
// write by a refused or read-only request, no call of a card that is gone, and no write that did
// not reach its card answered as done.
#include "FuzzInput.h"
#include "ModbusServer.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kTarget = "fuzz_modbus";
constexpr int kMaxClients = 4;
constexpr int kUnits = 2; // unit ids 1 and 2; 0 and 3 are not served
constexpr quint32 kLines = 0xA5C3E1;

void require(bool ok, const char *what)
{
    if (!ok)
        fuzzViolation(kTarget, what);
}

quint16 word(const quint8 *at)
{
    return quint16((at[0] << 8) | at[1]);
}

bool isWrite(quint8 function)
{
    return function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
}

bool isServed(quint8 function)
{
    return isWrite(function) || (function >= 0x01 && function <= 0x04);
}

// The reply bytes the client end holds and has not read: the card calls made now belong to the
// reply that will start there.
int g_replyEnd = -1;

int unreadAt(int fd)
{
    int pending = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

// A card as the server sees it, recording each call with the reply it belongs to.
class FakeUnit : public ModbusUnit
{
public:
    enum class Mode { Present, Pulled, FailsNext };
    struct Call
    {
        int replyAt; // offset of the reply in the client's stream at the time of the call
        bool write;
        bool reached;
    };

    Mode mode = Mode::Present;
    std::vector<Call> calls;

    bool reachable() override { return mode != Mode::Pulled; }
    std::optional<quint32> readLines() override
    {
        return record(false) ? std::optional<quint32>(kLines) : std::nullopt;
    }
    bool writeLatch(quint32 word) override
    {
        if (!record(true))
            return false;
        m_latch = word & 0xFFFFFFu;
        return true;
    }
    quint32 latch() const override { return m_latch; }
    quint32 outputPorts() const override { return m_ports; }
    bool setOutputPorts(quint32 mask) override
    {
        require(mask <= 7, "a direction mask of more than three ports reached a card");
        if (!record(true))
            return false;
        m_ports = mask;
        return true;
    }

private:
    // A card that fails loses its handle, as a pulled one does.
    bool record(bool write)
    {
        require(mode != Mode::Pulled, "a card that is gone was called");
        const bool reached = mode == Mode::Present;
        if (!reached)
            mode = Mode::Pulled;
        calls.push_back({unreadAt(g_replyEnd), write, reached});
        return reached;
    }

    quint32 m_latch = 0xFFFFFF;
    quint32 m_ports = 0;
};

// One request the client sent whole and well formed, waiting for its reply.
struct Request
{
    std::vector<quint8> adu;
    bool unitPulled; // its unit was gone before the request was delivered
};

struct Peer
{
    int fd = -1;       // the client's end
    int serverFd = -1; // the server's end, which the server owns
    QByteArray queued; // built, not yet sent
    QByteArray sent;   // sent, not yet made into requests by the model
    std::deque<Request> waiting;
    QByteArray replies; // received, not yet checked
    bool malformed = false;
    bool shut = false;   // the client said it sends no more
    bool closed = false; // the server closed the connection
};

// What a request's reply must be, when the request alone decides it: 0 when the reply may be
// normal or any exception the card's state explains.
int fixedException(const std::vector<quint8> &adu, bool readOnly)
{
    const quint8 unit = adu[6];
    const quint8 function = adu[7];
    if (unit < 1 || unit > kUnits)
        return 0x0B;
    if (!isServed(function) || (readOnly && isWrite(function)))
        return 0x01;
    return 0;
}

// Checks one reply against its request; returns how many writes of a card it may account for.
int checkReply(const Request &request, const quint8 *reply, int length, bool readOnly)
{
    const std::vector<quint8> &adu = request.adu;
    require(length >= 9, "a reply shorter than an exception");
    require(word(reply) == word(adu.data()), "a reply out of order: another transaction id");
    require(word(reply + 2) == 0, "a reply with a protocol id");
    require(reply[6] == adu[6], "a reply from another unit");
    const quint8 function = adu[7];
    const quint8 *pdu = reply + 7;
    const int pduLength = length - 7;
    if (pdu[0] == (function | 0x80)) {
        require(pduLength == 2, "an exception of the wrong length");
        const int fixed = fixedException(adu, readOnly);
        require(fixed == 0 ? (pdu[1] >= 0x02 && pdu[1] <= 0x04) : pdu[1] == fixed,
                "the wrong exception code");
        return 0;
    }
    require(pdu[0] == function, "a reply with another function code");
    require(fixedException(adu, readOnly) == 0, "a request that must be refused was answered");
    require(!request.unitPulled, "a card that is gone was answered as there");
    const int address = word(adu.data() + 8);
    const int count = word(adu.data() + 10);
    switch (function) {
    case 0x01:
    case 0x02: {
        require(pduLength == 2 + (count + 7) / 8 && pdu[1] == (count + 7) / 8,
                "a bit read with the wrong byte count");
        for (int i = 0; function == 0x02 && i < count; ++i)
            require(((pdu[2 + i / 8] >> (i % 8)) & 1u) == ((kLines >> (address + i)) & 1u),
                    "discrete inputs that are not the card's lines");
        return 0;
    }
    case 0x03:
    case 0x04:
        require(pduLength == 2 + 2 * count && pdu[1] == 2 * count,
                "a register read with the wrong byte count");
        if (function == 0x04)
            for (int i = 0; i < count; ++i)
                require(word(pdu + 2 + 2 * i) ==
                            (address + i == 0 ? (kLines & 0xFFFFu) : (kLines >> 16)),
                        "input registers that are not the card's lines");
        return 0;
    case 0x05:
    case 0x06:
        require(pduLength == 5 && std::equal(pdu, pdu + 5, adu.begin() + 7),
                "a single write not echoed");
        return 1;
    default: // 0x0F, 0x10
        require(pduLength == 5 && std::equal(pdu, pdu + 5, adu.begin() + 7),
                "a multiple write not echoed with its address and quantity");
        return function == 0x10 ? 2 : 1;
    }
}

class Session
{
public:
    explicit Session(FuzzInput &in) : m_in(in)
    {
        const quint8 setup = in.byte();
        m_settings.readOnly = setup & 1u;
        m_clients = 1 + ((setup >> 1) & 3u);
    }

    void run()
    {
        ModbusServer server(m_settings, [](const QString &) {});
        for (int id = 0; id < kUnits; ++id)
            server.addUnit(id + 1, &m_units[size_t(id)]);
        for (int i = 0; i < m_clients; ++i) {
            int ends[2];
            require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0,
                    "no socket pair");
            m_peers[size_t(i)].fd = ends[0];
            m_peers[size_t(i)].serverFd = ends[1];
            server.adoptClient(ends[1], QStringLiteral("fuzz:%1").arg(i));
        }
        while (!m_in.empty())
            step();
        for (Peer &peer : m_peers)
            if (peer.fd >= 0)
                deliver(peer, int(peer.queued.size()));
        for (Peer &peer : m_peers) {
            if (peer.fd < 0)
                continue;
            require(peer.waiting.empty(), "a request was never answered");
            require(peer.closed == (peer.malformed || peer.shut),
                    "a connection was closed for nothing, or left open after a malformed frame");
            ::close(peer.fd);
        }
    }

private:
    void step()
    {
        const quint8 op = m_in.byte();
        Peer &peer = m_peers[size_t((op >> 3) % quint8(m_clients))];
        switch (op & 7u) {
        case 0: {
            const int length = m_in.byte() % 32;
            for (int i = 0; i < length; ++i)
                peer.queued += char(m_in.byte());
            break;
        }
        case 1:
        case 2:
        case 3:
            peer.queued += frame();
            break;
        case 4:
        case 5:
            deliver(peer, 1 + m_in.byte() % 64);
            break;
        case 6: {
            FakeUnit &unit = m_units[size_t((op >> 3) & 1u)];
            unit.mode = FakeUnit::Mode(m_in.byte() % 3);
            break;
        }
        default:
            // The client sends what it has and no more.
            deliver(peer, int(peer.queued.size()));
            if (peer.fd >= 0 && !peer.shut && !peer.closed) {
                ::shutdown(peer.fd, SHUT_WR);
                peer.shut = true;
                pump(peer);
            }
            break;
        }
    }

    // A request as a client builds it, its fields from the input: mostly well formed, some
    // quantities, counts and lengths off by a little.
    QByteArray frame()
    {
        static constexpr quint8 functions[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0F, 0x10};
        const quint8 choice = m_in.byte();
        const quint8 function = choice < 0xE0 ? functions[choice % 8] : m_in.byte();
        const quint16 id = m_in.u16();
        const quint8 unit = m_in.byte() % 4;
        const quint8 shape = m_in.byte();
        const quint16 address = shape & 0x80 ? m_in.u16() : quint16(m_in.byte() % 28);
        const quint16 count = shape & 0x40 ? m_in.u16() : quint16(m_in.byte() % 30);
        QByteArray pdu;
        pdu += char(function);
        pdu += char(address >> 8);
        pdu += char(address);
        if (function == 0x05) {
            const quint16 value = shape & 0x20 ? m_in.u16() : (shape & 1u ? 0xFF00 : 0);
            pdu += char(value >> 8);
            pdu += char(value);
        } else {
            pdu += char(count >> 8);
            pdu += char(count);
        }
        if (function == 0x0F || function == 0x10) {
            int bytes = function == 0x0F ? (count + 7) / 8 : 2 * count;
            if (shape & 0x10)
                bytes += int(m_in.byte() % 3) - 1;
            bytes = std::clamp(bytes, 0, 246);
            pdu += char(bytes);
            for (int i = 0; i < bytes; ++i)
                pdu += char(m_in.byte());
        }
        int length = int(pdu.size()) + 1;
        if (shape & 0x08)
            length += int(m_in.byte() % 3) - 1;
        QByteArray adu;
        adu += char(id >> 8);
        adu += char(id);
        adu += '\0';
        adu += '\0';
        adu += char(length >> 8);
        adu += char(length);
        adu += char(unit);
        return adu + pdu;
    }

    // Sends the next bytes of the client, lets the server take them, and checks what came back.
    void deliver(Peer &peer, int bytes)
    {
        bytes = std::min(bytes, int(peer.queued.size()));
        if (peer.fd < 0 || peer.shut || peer.closed || bytes == 0)
            return;
        const ssize_t sent = ::send(peer.fd, peer.queued.constData(), size_t(bytes), MSG_NOSIGNAL);
        if (sent <= 0)
            return; // the server has closed its end; reading tells
        peer.sent += peer.queued.left(sent);
        peer.queued.remove(0, sent);
        std::array<bool, kUnits> pulled{};
        for (int i = 0; i < kUnits; ++i)
            pulled[size_t(i)] = m_units[size_t(i)].mode == FakeUnit::Mode::Pulled;
        model(peer, pulled);
        pump(peer);
    }

    // The requests the model makes of what was sent, as the server must read them.
    static void model(Peer &peer, const std::array<bool, kUnits> &pulled)
    {
        while (!peer.malformed && peer.sent.size() >= 7) {
            const auto *adu = reinterpret_cast<const quint8 *>(peer.sent.constData());
            const int length = word(adu + 4);
            if (word(adu + 2) != 0 || length < 2 || length > ModbusServer::kMaxFrame - 6) {
                peer.malformed = true;
                break;
            }
            if (peer.sent.size() < 6 + length)
                break;
            const quint8 *pdu = adu + 7;
            const int pduLength = length - 1;
            bool wellFormed = pdu[0] < 0x80;
            if (pdu[0] >= 0x01 && pdu[0] <= 0x06)
                wellFormed = pduLength == 5;
            else if (pdu[0] == 0x0F || pdu[0] == 0x10)
                wellFormed = pduLength >= 6 && pduLength == 6 + pdu[5];
            if (!wellFormed) {
                peer.malformed = true;
                break;
            }
            const quint8 unit = adu[6];
            peer.waiting.push_back({std::vector<quint8>(adu, adu + 6 + length),
                                    unit >= 1 && unit <= kUnits && pulled[unit - 1u]});
            peer.sent.remove(0, 6 + length);
        }
    }

    void pump(Peer &peer)
    {
        std::array<size_t, kUnits> callsBefore{};
        for (int i = 0; i < kUnits; ++i)
            callsBefore[size_t(i)] = m_units[size_t(i)].calls.size();
        g_replyEnd = peer.fd;
        for (int round = 0; round < 64; ++round) {
            QCoreApplication::processEvents();
            int pending = 0;
            if (::ioctl(peer.serverFd, FIONREAD, &pending) != 0 || pending == 0)
                break;
        }
        QCoreApplication::processEvents();
        g_replyEnd = -1;
        receive(peer, callsBefore);
    }

    // Reads every reply there is and checks each, with the card calls made for it.
    void receive(Peer &peer, const std::array<size_t, kUnits> &callsBefore)
    {
        char bytes[4096];
        ssize_t got;
        while ((got = ::recv(peer.fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
            peer.replies.append(bytes, got);
        // A socket closed with data still unread in it resets its peer.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            peer.closed = true;
        int at = 0;
        while (peer.replies.size() - at >= 7) {
            const auto *reply = reinterpret_cast<const quint8 *>(peer.replies.constData() + at);
            const int length = 6 + word(reply + 4);
            if (peer.replies.size() - at < length)
                break;
            require(!peer.waiting.empty(), "a reply to no request, or to a malformed frame");
            const Request request = peer.waiting.front();
            peer.waiting.pop_front();
            const int writes = checkReply(request, reply, length, m_settings.readOnly);
            const quint8 unit = request.adu[6];
            if (unit >= 1 && unit <= kUnits)
                checkCalls(m_units[unit - 1u], callsBefore[unit - 1u], at, request, reply, writes);
            at += length;
        }
        require(at == peer.replies.size(), "a reply cut short");
        peer.replies.clear();
        require(!peer.closed || peer.waiting.empty() || peer.malformed || peer.shut,
                "a connection closed with requests unanswered");
    }

    // The card calls that belong to the reply at offset at: a read only for a read of the lines,
    // writes only for a write answered as done, a failed call only with exception 4, and
    // exception 4 only for a card that is gone.
    void checkCalls(const FakeUnit &unit, size_t from, int at, const Request &request,
                    const quint8 *reply, int writes)
    {
        const quint8 function = request.adu[7];
        int reads = 0;
        bool failed = false;
        bool gone = request.unitPulled;
        for (size_t i = from; i < unit.calls.size(); ++i) {
            const FakeUnit::Call &call = unit.calls[i];
            gone = gone || (!call.reached && call.replyAt <= at);
            if (call.replyAt != at)
                continue;
            require(!call.write || !m_settings.readOnly, "a read-only server wrote to a card");
            failed = failed || !call.reached;
            if (call.write && call.reached)
                --writes;
            else if (!call.write)
                ++reads;
        }
        const bool exception = (reply[7] & 0x80) != 0;
        require(writes >= 0, "a card written by a request that was refused or reads");
        require(reads <= ((function == 0x02 || function == 0x04) ? 1 : 0),
                "a card read by a request that does not read its lines");
        require(!failed || exception, "a call that did not reach the card answered as done");
        require(!exception || reply[8] != 0x04 || gone, "a server failure with the card there");
    }

    FuzzInput &m_in;
    ModbusServer::Settings m_settings;
    int m_clients = 1;
    std::array<Peer, kMaxClients> m_peers;
    std::array<FakeUnit, kUnits> m_units;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The server's notifiers and timers want an application object: one serves every input, and
    // keeps references to its arguments for its lifetime.
    static int argc = 1;
    static char name[] = "fuzz_modbus";
    static char *argv[] = {name, nullptr};
    static const QCoreApplication application(argc, argv);
    FuzzInput in(data, size);
    Session(in).run();
    return 0;
}
