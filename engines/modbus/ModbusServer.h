// The cards as a Modbus TCP I/O module: one unit id a card, many clients on the thread's event
// loop. Connections are accepted and frames gathered and checked here, so that a slow or hostile
// client never blocks the others; libmodbus builds every reply. Each request reaches its card
// with at most one read or write.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTimer;
struct sockaddr_storage;

// What the server needs of a card. The latch is the word last written to the outputs; a card
// cannot be asked for it, so the unit remembers it. A card can go (pulled from its socket): a
// unit that finds it gone says so from then on, until it has it again.
class ModbusUnit
{
public:
    virtual ~ModbusUnit() = default;
    // Whether the card is there to be asked; asked before every request of the unit.
    virtual bool reachable() = 0;
    // Asked of a unit that is not reachable, never while a request is answered: the place to
    // take the card again. It may run the event loop.
    virtual void recover() {}
    virtual std::optional<quint32> readLines() = 0; // one read of the card; none if it failed
    virtual bool writeLatch(quint32 word) = 0;      // one write of the card; false if it failed
    virtual quint32 latch() const = 0;
    virtual quint32 outputPorts() const = 0; // bit n: port n is an output
    virtual bool setOutputPorts(quint32 mask) = 0;
};

using Network = QPair<QHostAddress, int>;

// host:port as a log line shows it; an IPv6 host in brackets.
QString hostAndPort(const QHostAddress &address, quint16 port);

class ModbusServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxClients = 16;
    // Refused peers told apart in the log; the ones past them are counted together.
    static constexpr int kRefusedPeers = 64;
    // The longest frame of Modbus TCP, header included.
    static constexpr int kMaxFrame = 260;

    struct Settings
    {
        bool readOnly = false;
        QList<Network> allowed; // empty: every peer
        int idleMs = 60000;
        // A peer refused again within this time is counted, and told of once it is over.
        int refusalLogMs = 10000;
    };

    ModbusServer(const Settings &settings, std::function<void(const QString &)> log,
                 QObject *parent = nullptr);
    // Closes every connection; tells the refusals not told yet.
    ~ModbusServer() override;

    // The unit is not owned and must outlive the server.
    void addUnit(int unitId, ModbusUnit *unit);
    // The IPv6 any-address [::] takes IPv4 clients too.
    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    QHostAddress address() const;
    quint16 port() const;
    // Serves a connection that is already open, as every accepted one is; the server owns fd
    // from now on. peer names it in the log.
    void adoptClient(int fd, const QString &peer);

private:
    struct Client;
    // libmodbus's context and table, which build every reply.
    struct Replies;
    struct Unit
    {
        ModbusUnit *unit = nullptr;
        // Holding register 1 written on its own waits for register 2.
        std::optional<quint16> pendingLow;
    };
    // What the log was told of a refused peer: a peer refused again and again is told at most
    // once a period, with the number left out.
    struct Refused
    {
        QHostAddress address;
        QElapsedTimer told;
        qint64 untold = 0;
        QString reason; // the latest
    };
    enum class Outcome { Answered, Malformed, NotTaken };

    void acceptPending();
    void accepted(int fd, const sockaddr_storage &name);
    // accept4 failed with errno: whether to go on accepting now.
    bool acceptFailed(int error);
    void refuse(int fd, const QHostAddress &address, const QString &peer, const QString &reason);
    void tellUntold(Refused &refused);
    bool allowed(const QHostAddress &peer) const;
    void readFrom(Client *client);
    Outcome answer(Client *client, const quint8 *adu, int length);
    int reply(Unit &unit, const quint8 *adu, int length);
    // Each gives 0 when the reply is to come from the table, else the exception to answer.
    int readTables(Unit &unit, quint8 function, int address, int count);
    int writeCoils(Unit &unit, const quint8 *pdu, int address, int count);
    int writeRegisters(Unit &unit, const quint8 *pdu, int address, int count);
    void drop(Client *client, const QString &why);
    void sweep();
    void watchUnits();

    Settings m_settings;
    std::function<void(const QString &)> m_log;
    int m_listenFd = -1;
    QSocketNotifier *m_listening = nullptr;
    // Kept open to be given up for a moment when descriptors run out, so that a connection
    // waiting to be accepted can be taken and closed rather than left to wake the server again.
    int m_spareFd = -1;
    bool m_outOfDescriptors = false;
    QTimer *m_resumeAccepting;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_error;
    QTimer *m_sweep;
    QTimer *m_unitWatch;
    bool m_watchingUnits = false;
    std::vector<std::unique_ptr<Client>> m_clients;
    QHash<int, Unit> m_units;
    std::vector<Refused> m_refused; // at most kRefusedPeers
    Refused m_others;               // the peers past those, counted together
    std::unique_ptr<Replies> m_replies;
};
