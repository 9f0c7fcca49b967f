// The cards as a Modbus TCP I/O module: one unit id a card, many clients on the thread's event
// loop. Frames are gathered and checked here, so that a slow or hostile client never blocks the
// others; libmodbus builds every reply. Each request reaches its card with at most one call.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <functional>
#include <optional>

#include <modbus.h>

#include <array>

class QSocketNotifier;
class QTimer;

// What the server needs of a card. The latch is the word last written to the outputs; a card
// cannot be asked for it, so the unit remembers it.
class ModbusUnit
{
public:
    virtual ~ModbusUnit() = default;
    virtual quint32 readLines() = 0;           // one read of the card
    virtual void writeLatch(quint32 word) = 0; // one write of the card
    virtual quint32 latch() const = 0;
    virtual quint32 outputPorts() const = 0; // bit n: port n is an output
    virtual void setOutputPorts(quint32 mask) = 0;
};

using Network = QPair<QHostAddress, int>;

// host:port as a log line shows it; an IPv6 host in brackets.
QString hostAndPort(const QHostAddress &address, quint16 port);

class ModbusServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxClients = 16;

    struct Settings
    {
        bool readOnly = false;
        QList<Network> allowed; // empty: every peer
        int idleMs = 60000;
    };

    ModbusServer(const Settings &settings, std::function<void(const QString &)> log,
                 QObject *parent = nullptr);
    ~ModbusServer() override;

    // The unit is not owned and must outlive the server.
    void addUnit(int unitId, ModbusUnit *unit);
    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    QHostAddress address() const;
    quint16 port() const;

private:
    // A connection as a bare descriptor: libmodbus writes the replies straight to it, and a
    // buffer of two frames bounds what one client can make the server hold.
    struct Client
    {
        int fd = -1;
        QSocketNotifier *readable = nullptr;
        QString peer;
        std::array<quint8, 2 * MODBUS_TCP_MAX_ADU_LENGTH> buffer{};
        int filled = 0;
        QElapsedTimer sinceRequest;
    };
    struct Unit
    {
        ModbusUnit *unit = nullptr;
        // Holding register 1 written on its own waits for register 2.
        std::optional<quint16> pendingLow;
    };

    void accept(qintptr fd);
    bool allowed(const QHostAddress &peer) const;
    void readFrom(Client *client);
    // False when the frame is malformed or its reply could not be sent.
    bool answer(Client *client, const quint8 *adu, int length);
    int reply(Unit &unit, const quint8 *adu, int length);
    void drop(Client *client, const QString &why);
    void closeIdle();

    Settings m_settings;
    std::function<void(const QString &)> m_log;
    class Listener;
    Listener *m_server;
    QTimer *m_idleSweep;
    QList<Client *> m_clients;
    QHash<int, Unit> m_units;
    modbus_t *m_context;
    modbus_mapping_t *m_mapping;
};
