/*
 * Drives one libmosquitto client from the Qt event loop. Socket notifiers call the library's read
 * and write loops, a one-second timer calls its housekeeping loop, and every such call ends in
 * afterCall, which acts on what the callbacks recorded. The connect and disconnect callbacks only
 * store their result, so teardown happens after the library's call has returned. A failure
 * unwatches the socket, emits disconnected and starts the retry timer with the current delay,
 * which then doubles up to its bound; a lasting refusal stops the client instead. publish and
 * subscribe return false until a connection has been answered.
 */
#include "MqttClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// The library's global state, set up once for the program.
void initLibrary()
{
    // A function-local static runs its initialiser once, on the first call, however many clients
    // are made.
    static const int once = mosquitto_lib_init();
    Q_UNUSED(once);
}

QString libraryError(int rc)
{
    // MOSQ_ERR_ERRNO means the cause is left in errno, so the system's message is read from there
    // before anything else can change errno.
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// Connection refusals that waiting does not mend: the broker refuses who we are.
bool lasting(int connack)
{
    return connack == 4 || connack == 5; // bad user name or password; not authorised
}

} // namespace

// The library side of the client, kept out of the header; q points back to the public object whose
// m_connected and signals it drives.
struct MqttClient::Private
{
    MqttClient *q;
    Settings settings;
    // Made by setUp and made afresh on every attempt after the first; this Private is its user
    // data, so the static callbacks get it back.
    mosquitto *mosq = nullptr;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    QTimer misc;          // keep-alive and retries inside the library
    QTimer answerTimeout; // a connection the broker does not answer
    QTimer retry;
    // The delay before the next attempt: back to retryFirstMs on every accepted connection,
    // doubled after each failure up to retryMaxMs, so 500, 1000, 2000 … 16000, 30000 ms with the
    // defaults.
    int retryMs = 0;
    // Set by stop and disconnectNow and cleared by start; attempt, afterCall and failed check it
    // so that nothing is tried again.
    bool stopped = false;
    // What the library's callbacks found, handled once its call has returned, so that nothing
    // it still uses is torn down under it.
    int connack = -1;
    bool lost = false;
    bool attempted = false; // a connection was tried with this client already

    explicit Private(MqttClient *client, const Settings &s) : q(client), settings(s)
    {
        retryMs = settings.retryFirstMs;
        misc.setInterval(1000);
        answerTimeout.setSingleShot(true);
        retry.setSingleShot(true);
        QObject::connect(&misc, &QTimer::timeout, q,
                         [this] { afterCall(mosquitto_loop_misc(mosq)); });
        QObject::connect(&answerTimeout, &QTimer::timeout, q, [this] {
            giveUp(QStringLiteral("the broker at %1:%2 took the connection but did not answer "
                                  "within %3 s")
                       .arg(settings.host)
                       .arg(settings.port)
                       .arg(settings.connectTimeoutMs / 1000.0));
        });
        QObject::connect(&retry, &QTimer::timeout, q, [this] { attempt(); });
    }

    ~Private()
    {
        unwatch();
        if (mosq)
            mosquitto_destroy(mosq);
    }

    // These run inside the library's loop calls and only record; afterCall acts on what they left.
    static void onConnect(mosquitto *, void *self, int rc)
    {
        static_cast<Private *>(self)->connack = rc;
    }
    static void onDisconnect(mosquitto *, void *self, int)
    {
        static_cast<Private *>(self)->lost = true;
    }
    // Unlike the other two callbacks, a message is emitted at once, from inside the read call; the
    // payload is copied into a QByteArray before the library frees its own.
    static void onMessage(mosquitto *, void *self, const mosquitto_message *m)
    {
        auto *d = static_cast<Private *>(self);
        const QString topic = QString::fromUtf8(m->topic);
        const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
        emit d->q->message(topic, payload, m->retain);
    }

    bool setUp(QString &error)
    {
        initLibrary();
        const QByteArray id = settings.clientId.toUtf8();
        // An empty id lets the library choose one; true asks for a clean session, so no
        // subscriptions or queued messages carry over between connections.
        mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
        if (!mosq) {
            error = QStringLiteral("no MQTT client could be made: %1")
                        .arg(libraryError(MOSQ_ERR_ERRNO));
            return false;
        }
        // MQTT 3.1.1 is asked for, so the refusal codes that lasting() checks are those of 3.1.1.
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(mosq, onConnect);
        mosquitto_disconnect_callback_set(mosq, onDisconnect);
        mosquitto_message_callback_set(mosq, onMessage);
        // setUp runs again for every fresh client, so each connection carries the will.
        if (!settings.will.topic.isEmpty()) {
            const QByteArray topic = settings.will.topic.toUtf8();
            const int rc = mosquitto_will_set(
                mosq, topic.constData(), int(settings.will.payload.size()),
                settings.will.payload.constData(), settings.will.qos, settings.will.retain);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = QStringLiteral("the last will cannot be set: %1").arg(libraryError(rc));
                return false;
            }
        }
        if (!settings.username.isEmpty()) {
            const QByteArray user = settings.username.toUtf8();
            // A null password sends the user name alone; an empty but non-null one goes as an
            // empty string.
            const int rc = mosquitto_username_pw_set(
                mosq, user.constData(),
                settings.password.isNull() ? nullptr : settings.password.constData());
            if (rc != MOSQ_ERR_SUCCESS) {
                error = QStringLiteral("the user name cannot be used: %1").arg(libraryError(rc));
                return false;
            }
        }
        // TLS is used only when a CA file is given, and every named file is checked first so that
        // the error names the unreadable one.
        if (!settings.tlsCaFile.isEmpty()) {
            for (const QString &file :
                 {settings.tlsCaFile, settings.tlsCertFile, settings.tlsKeyFile})
                if (!file.isEmpty() && !QFileInfo(file).isReadable()) {
                    error = QStringLiteral("cannot read %1").arg(file);
                    return false;
                }
            const QByteArray ca = QFile::encodeName(settings.tlsCaFile);
            const QByteArray cert = QFile::encodeName(settings.tlsCertFile);
            const QByteArray key = QFile::encodeName(settings.tlsKeyFile);
            const int rc = mosquitto_tls_set(mosq, ca.constData(), nullptr,
                                             cert.isEmpty() ? nullptr : cert.constData(),
                                             key.isEmpty() ? nullptr : key.constData(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = QStringLiteral("TLS cannot be set up: %1").arg(libraryError(rc));
                return false;
            }
        }
        return true;
    }

    void attempt()
    {
        if (stopped)
            return;
        // Every connection after the first starts from a fresh client: the library would
        // otherwise send again what the broker had not acknowledged on the last one, a piece of
        // history ahead of the state that follows every connection.
        if (attempted) {
            mosquitto_destroy(mosq);
            mosq = nullptr;
            QString error;
            if (!setUp(error)) {
                failed(error);
                return;
            }
        }
        attempted = true;
        // Answers and losses left by the client just destroyed must not be taken for this one's.
        connack = -1;
        lost = false;
        const QByteArray host = settings.host.toUtf8();
        const int rc = mosquitto_connect_async(mosq, host.constData(), settings.port,
                                               settings.keepAliveSeconds);
        // A failed call and a missing socket both count as failure, since the notifiers need the
        // descriptor; either one goes to the retry.
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) {
            failed(QStringLiteral("cannot connect to %1:%2: %3")
                       .arg(settings.host)
                       .arg(settings.port)
                       .arg(libraryError(rc)));
            return;
        }
        watch();
        answerTimeout.start(settings.connectTimeoutMs);
        // One pass through afterCall right away enables the writable notifier only when the
        // library still has the CONNECT packet to send.
        afterCall(MOSQ_ERR_SUCCESS);
    }

    void watch()
    {
        const int fd = mosquitto_socket(mosq);
        // Both notifiers watch the same descriptor; afterCall turns the writable one off whenever
        // nothing is queued, so it does not fire on every pass of the loop.
        readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        QObject::connect(readable.get(), &QSocketNotifier::activated, q, [this, fd] {
            const int rc = mosquitto_loop_read(mosq, 64);
            // Acknowledged at once, not after the delayed-ACK timer: a broker that holds its
            // next packet back until this one is acknowledged (Nagle's rule) would otherwise
            // keep every command after a publication waiting some 40 ms. The kernel drops the
            // mode again after a while, so it is asked for after every read.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            afterCall(rc);
        });
        QObject::connect(writable.get(), &QSocketNotifier::activated, q,
                         [this] { afterCall(mosquitto_loop_write(mosq, 64)); });
        misc.start();
    }

    void unwatch()
    {
        // Resetting the notifiers also disconnects their lambdas; the retry timer keeps running,
        // so an attempt already scheduled still happens.
        readable.reset();
        writable.reset();
        misc.stop();
        answerTimeout.stop();
    }

    // What a call into the library left to be done: a connection answered, lost or refused, and
    // whether there is something to write.
    void afterCall(int rc)
    {
        // Accepted: the delay goes back to the first, and m_connected is set before the signal so
        // that its slot can publish and subscribe at once.
        if (connack == 0) {
            connack = -1;
            answerTimeout.stop();
            retryMs = settings.retryFirstMs;
            q->m_connected = true;
            emit q->connected();
        } else if (connack > 0) {
            const int code = connack;
            connack = -1;
            const QString why = QStringLiteral("the broker at %1:%2 refused the connection: %3")
                                    .arg(settings.host)
                                    .arg(settings.port)
                                    .arg(QString::fromUtf8(mosquitto_connack_string(code)));
            if (lasting(code)) {
                stop();
                emit q->refused(why);
                return;
            }
            failed(why);
            return;
        }
        // Once stopped, a lost socket is neither reported nor retried.
        if (stopped)
            return;
        // A loss seen by the callback, an error from the call or a closed socket all count. The
        // wording depends on whether the connection had been accepted; before that, a plain loss
        // without a library code is reported as a lost connection.
        if (lost || rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) {
            failed(q->m_connected
                       ? QStringLiteral("the connection to the broker at %1:%2 was lost%3")
                             .arg(settings.host)
                             .arg(settings.port)
                             .arg(rc == MOSQ_ERR_SUCCESS ? QString()
                                                         : QStringLiteral(": ") + libraryError(rc))
                       : QStringLiteral("cannot connect to %1:%2: %3")
                             .arg(settings.host)
                             .arg(settings.port)
                             .arg(libraryError(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc)));
            return;
        }
        if (writable)
            writable->setEnabled(mosquitto_want_write(mosq));
    }

    void giveUp(const QString &why)
    {
        mosquitto_disconnect(mosq);
        failed(why);
    }

    // The connection is gone or was never made: try again after a delay that grows.
    void failed(const QString &why)
    {
        // The notifiers go first so that none fires on the descriptor being closed; the library is
        // told to disconnect only while it still has a socket.
        unwatch();
        if (mosquitto_socket(mosq) >= 0)
            mosquitto_disconnect(mosq);
        q->m_connected = false;
        emit q->disconnected(why);
        if (stopped)
            return;
        // The retry waits the current delay, then the next one is doubled and capped at
        // retryMaxMs.
        retry.start(retryMs);
        retryMs = std::min(retryMs * 2, settings.retryMaxMs);
    }

    // Leaves the library client in place; only ~Private destroys it.
    void stop()
    {
        stopped = true;
        retry.stop();
        unwatch();
        q->m_connected = false;
    }
};

MqttClient::MqttClient(const Settings &settings, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(this, settings))
{
}

// A deliberate disconnect makes the broker drop the will; stop then keeps a pending retry from
// firing.
MqttClient::~MqttClient()
{
    if (m_connected)
        disconnectNow(500);
    d->stop();
}

// setUp here makes the first client; the first attempt uses it because attempted is still false.
bool MqttClient::start()
{
    if (!d->setUp(m_error))
        return false;
    // Clears a stop left by an earlier disconnectNow.
    d->stopped = false;
    d->attempt();
    return true;
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_connected)
        return false;
    const QByteArray name = topic.toUtf8();
    // No message id is asked for. The message is only queued, and afterCall enables the writable
    // notifier so that it goes out from the event loop.
    const int rc = mosquitto_publish(d->mosq, nullptr, name.constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    // MOSQ_ERR_NO_CONN becomes a lost connection so that afterCall starts the retry; any other
    // error shows only in the return value.
    d->afterCall(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_CONN_LOST : MOSQ_ERR_SUCCESS);
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::subscribe(const QString &filter, int qos)
{
    if (!m_connected)
        return false;
    const QByteArray name = filter.toUtf8();
    const int rc = mosquitto_subscribe(d->mosq, nullptr, name.constData(), qos);
    d->afterCall(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_CONN_LOST : MOSQ_ERR_SUCCESS);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::disconnectNow(int timeoutMs)
{
    // stopped is set first so that the loss following the goodbye is not retried.
    d->stopped = true;
    d->retry.stop();
    const int fd = mosquitto_socket(d->mosq);
    if (m_connected && fd >= 0) {
        mosquitto_disconnect(d->mosq);
        // What is queued (the last states, the goodbye) goes out before the socket closes.
        QElapsedTimer left;
        left.start();
        // Writes until the queue is empty, the socket closes or the time runs out, polling only
        // for the time left; for example, with 2000 ms and 1200 ms used, poll waits at most 800
        // ms.
        while (mosquitto_socket(d->mosq) >= 0 && mosquitto_want_write(d->mosq) &&
               left.elapsed() < timeoutMs) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, int(timeoutMs - left.elapsed())) <= 0)
                break;
            if (mosquitto_loop_write(d->mosq, 64) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    d->stop();
}
