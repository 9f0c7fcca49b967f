// One connection to an MQTT broker through libmosquitto, driven from the thread's Qt event loop
// through the client's socket (no thread of libmosquitto's own). It connects, keeps the
// connection alive, and when the broker goes away connects again after a delay that grows up to a
// bound; a broker that takes the connection but never answers it is given up after a while and
// tried again the same way. Its user learns of every connection made and lost, so that it can
// publish its state anew on each.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class MqttClient : public QObject
{
    Q_OBJECT

public:
    struct Will
    {
        QString topic; // empty: no last will
        QByteArray payload;
        int qos = 1;
        bool retain = true;
    };
    struct Settings
    {
        QString host = QStringLiteral("localhost");
        quint16 port = 1883;
        QString clientId; // empty: one made by the library
        QString username; // empty: none
        QByteArray password;
        QString tlsCaFile; // empty: no TLS
        QString tlsCertFile;
        QString tlsKeyFile;
        int keepAliveSeconds = 30;
        Will will;
        // How long an answer to the connection may take before it is given up.
        int connectTimeoutMs = 10000;
        // Delays between attempts: the first, doubled after each failure up to the last.
        int retryFirstMs = 500;
        int retryMaxMs = 30000;
    };

    explicit MqttClient(const Settings &settings, QObject *parent = nullptr);
    // Leaves the broker as a client that meant to (the last will is not published).
    ~MqttClient() override;

    // Starts connecting; false, with error() saying why, when the settings cannot be used at all
    // (a TLS file that cannot be read, say). Failures after that are retried.
    bool start();
    bool isConnected() const { return m_connected; }
    QString error() const { return m_error; }

    // Queued for the broker; false when there is no connection (nothing is kept for later: a
    // state is published whole again on the next connection).
    bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain);
    bool subscribe(const QString &filter, int qos);
    // Says goodbye to the broker and writes what is queued, within timeoutMs; the client stays
    // disconnected afterwards.
    void disconnectNow(int timeoutMs = 2000);

signals:
    void connected();
    // The connection was lost or could not be made; reason says why, for one log line. A
    // refusal that will not mend by itself (a wrong password, say) comes as refused() instead.
    void disconnected(const QString &reason);
    void refused(const QString &reason);
    void message(const QString &topic, const QByteArray &payload, bool retained);

private:
    struct Private;
    std::unique_ptr<Private> d;
    bool m_connected = false;
    QString m_error;
};
