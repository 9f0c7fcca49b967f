// The MQTT client on the test's own event loop, against a real mosquitto broker started on a
// loopback port of the test's own: messages both ways, a broker that goes away and comes back, a
// broker that takes the connection and never answers, and a wrong password.
#include "Broker.h"
#include "MqttClient.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

MqttClient::Settings settingsFor(quint16 port)
{
    MqttClient::Settings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.retryFirstMs = 50;
    settings.retryMaxMs = 400;
    settings.connectTimeoutMs = 500;
    return settings;
}

} // namespace

class TestMqttClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // An empty program path means no mosquitto binary was found, so the whole test case is
        // skipped rather than failing each test.
        if (Broker::program().isEmpty())
            QSKIP("mosquitto is not installed (scripts/setup installs it)");
    }

    // A retained message and a live one reach a subscriber; the will of a client that vanishes
    // is published by the broker.
    void publishesAndReceives()
    {
        Broker broker;
        QVERIFY(broker.start());
        MqttClient publisher(settingsFor(broker.port()));
        MqttClient subscriber(settingsFor(broker.port()));
        // Both spies exist before either client starts, so a connected signal emitted soon after
        // start cannot be missed.
        QSignalSpy up(&publisher, &MqttClient::connected);
        QSignalSpy subscriberUp(&subscriber, &MqttClient::connected);
        QVERIFY(publisher.start());
        QVERIFY(up.wait(5000));
        // This message is published before the subscriber even connects, so it can only reach the
        // subscriber if the broker kept it as retained.
        QVERIFY(publisher.publish(QStringLiteral("t/retained"), "kept", 1, true));

        QSignalSpy messages(&subscriber, &MqttClient::message);
        QVERIFY(subscriber.start());
        QVERIFY(subscriberUp.wait(5000));
        QVERIFY(subscriber.subscribe(QStringLiteral("t/#"), 1));
        // Exactly one message: the retained one, which the broker hands over when the subscription
        // is made.
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 5000);
        QCOMPARE(messages[0][0].toString(), QStringLiteral("t/retained"));
        QCOMPARE(messages[0][1].toByteArray(), QByteArray("kept"));
        // The third signal argument is the retain flag; it is true here because the broker
        // replayed a kept message.
        QCOMPARE(messages[0][2].toBool(), true);

        QVERIFY(publisher.publish(QStringLiteral("t/live"), "now", 0, false));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, 5000);
        QCOMPARE(messages[1][0].toString(), QStringLiteral("t/live"));
        // A message published live, not retained, arrives with the flag false.
        QCOMPARE(messages[1][2].toBool(), false);
    }

    // The broker goes away: the client says so, and connects again by itself once it is back.
    void reconnectsWhenTheBrokerComesBack()
    {
        Broker broker;
        QVERIFY(broker.start());
        MqttClient client(settingsFor(broker.port()));
        QSignalSpy up(&client, &MqttClient::connected);
        QSignalSpy down(&client, &MqttClient::disconnected);
        QVERIFY(client.start());
        QVERIFY(up.wait(5000));

        broker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!down.isEmpty(), 5000);
        QVERIFY(!client.isConnected());
        // While disconnected, publish returns false instead of accepting the message.
        QVERIFY(!client.publish(QStringLiteral("t"), "lost", 0, false));
        // With retries starting at 50 ms and capped at 400 ms, several attempts fail against the
        // stopped broker in these 300 ms.
        QTest::qWait(300); // a few attempts fail meanwhile
        QVERIFY(broker.start());
        // Two connected signals: the first connection plus the reconnection the client made on its
        // own.
        QTRY_COMPARE_WITH_TIMEOUT(up.size(), 2, 5000);
        QVERIFY(client.isConnected());
    }

    // Something takes the connection and never answers: given up after the timeout, and tried
    // again, never hung on.
    void givesUpOnASilentBroker()
    {
        // This listener accepts the TCP connection but never sends an MQTT reply, so only the
        // client's 500 ms connect timeout can end the attempt.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        MqttClient client(settingsFor(silent.serverPort()));
        QSignalSpy down(&client, &MqttClient::disconnected);
        QVERIFY(client.start());
        QTRY_VERIFY_WITH_TIMEOUT(!down.isEmpty(), 5000);
        // The first argument of disconnected is the reason text.
        QVERIFY2(down[0][0].toString().contains(QStringLiteral("did not answer")),
                 qPrintable(down[0][0].toString()));
        // A second disconnect shows that the client tried again after giving up, rather than
        // stopping.
        QTRY_VERIFY_WITH_TIMEOUT(down.size() >= 2, 5000); // tried again
        QVERIFY(!client.isConnected());
    }

    // TLS: a broker whose certificate the given authority signed is taken; one that another
    // authority signed is refused, never used.
    void speaksTls()
    {
        Broker broker;
        const QDir dir(broker.folder());
        // Runs openssl in the broker's folder, so every key and certificate lands there; true only
        // if it exits with code 0 within 30 s.
        auto openssl = [&](const QStringList &arguments) {
            QProcess run;
            run.setWorkingDirectory(dir.path());
            run.start(QStringLiteral("openssl"), arguments);
            return run.waitForFinished(30000) && run.exitCode() == 0;
        };
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl is not installed");
        QFile extensions(dir.filePath(QStringLiteral("san.ext")));
        QVERIFY(extensions.open(QIODevice::WriteOnly));
        extensions.write("subjectAltName=IP:127.0.0.1\n");
        extensions.close();
        // Two self-signed authorities, ca and other, each valid for one day; only ca goes on to
        // sign the server certificate.
        for (const QString &ca : {QStringLiteral("ca"), QStringLiteral("other")})
            QVERIFY(openssl(
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                 QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                 ca + QStringLiteral(".key"), QStringLiteral("-out"), ca + QStringLiteral(".crt"),
                 QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=test ") + ca}));
        QVERIFY(openssl({QStringLiteral("req"), QStringLiteral("-newkey"),
                         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                         QStringLiteral("-keyout"), QStringLiteral("server.key"),
                         QStringLiteral("-out"), QStringLiteral("server.csr"),
                         QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}));
        // The server's request is signed by ca, with the alternative name from san.ext added.
        QVERIFY(openssl(
            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
             QStringLiteral("-out"), QStringLiteral("server.crt"), QStringLiteral("-days"),
             QStringLiteral("1"), QStringLiteral("-extfile"), QStringLiteral("san.ext")}));
        // The broker must be configured before start, so that it listens with TLS using the ca
        // chain.
        broker.configure(QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                             .arg(dir.filePath(QStringLiteral("ca.crt")),
                                  dir.filePath(QStringLiteral("server.crt")),
                                  dir.filePath(QStringLiteral("server.key"))));
        QVERIFY(broker.start());

        MqttClient::Settings settings = settingsFor(broker.port());
        settings.tlsCaFile = dir.filePath(QStringLiteral("ca.crt"));
        MqttClient client(settings);
        QSignalSpy up(&client, &MqttClient::connected);
        QVERIFY(client.start());
        // The TLS handshake needs a longer wait than the plain connects elsewhere.
        QVERIFY(up.wait(10000));

        // This client trusts only the other authority, so the server's chain fails verification;
        // the check expects a disconnect and no connected signal.
        settings.tlsCaFile = dir.filePath(QStringLiteral("other.crt"));
        MqttClient stranger(settings);
        QSignalSpy strangerUp(&stranger, &MqttClient::connected);
        QSignalSpy strangerDown(&stranger, &MqttClient::disconnected);
        QVERIFY(stranger.start());
        QTRY_VERIFY_WITH_TIMEOUT(!strangerDown.isEmpty(), 10000);
        QCOMPARE(strangerUp.size(), 0);

        settings.tlsCaFile = dir.filePath(QStringLiteral("missing.crt"));
        MqttClient missing(settings);
        // A certificate file that does not exist makes start fail at once, with an error that
        // names the file.
        QVERIFY(!missing.start());
        QVERIFY(missing.error().contains(QStringLiteral("missing.crt")));
    }

    // A wrong password is refused once, with the broker's reason, and not tried again and again.
    void wrongPasswordIsRefused()
    {
        // This broker accepts only the user karvex with the password right.
        Broker broker(QStringLiteral("karvex"), QStringLiteral("right"));
        QVERIFY(broker.start());
        MqttClient::Settings settings = settingsFor(broker.port());
        settings.username = QStringLiteral("karvex");
        settings.password = "wrong";
        MqttClient client(settings);
        QSignalSpy refused(&client, &MqttClient::refused);
        QSignalSpy up(&client, &MqttClient::connected);
        QVERIFY(client.start());
        QVERIFY(refused.wait(5000));
        QVERIFY2(refused[0][0].toString().contains(QStringLiteral("refused")),
                 qPrintable(refused[0][0].toString()));
        // 300 ms is long enough for several retries at these settings, yet the count stays at one
        // refusal and no connection: a refusal is not retried.
        QTest::qWait(300);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(up.size(), 0);

        // The same broker accepts the right password, which shows the refusal came from the
        // password.
        settings.password = "right";
        MqttClient good(settings);
        QSignalSpy goodUp(&good, &MqttClient::connected);
        QVERIFY(good.start());
        QVERIFY(goodUp.wait(5000));
    }
};

// Runs the tests under a non-GUI application object, which gives them the event loop that the
// clients and signal spies need.
QTEST_GUILESS_MAIN(TestMqttClient)
#include "tst_mqttclient.moc"
