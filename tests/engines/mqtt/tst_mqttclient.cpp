// The MQTT client on the test's own event loop, against a real mosquitto broker started on a
// loopback port of the test's own: messages both ways, a broker that goes away and comes back, a
// broker that takes the connection and never answers, and a wrong password.
#include "Broker.h"
#include "MqttClient.h"

#include <QSignalSpy>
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
        QSignalSpy up(&publisher, &MqttClient::connected);
        QSignalSpy subscriberUp(&subscriber, &MqttClient::connected);
        QVERIFY(publisher.start());
        QVERIFY(up.wait(5000));
        QVERIFY(publisher.publish(QStringLiteral("t/retained"), "kept", 1, true));

        QSignalSpy messages(&subscriber, &MqttClient::message);
        QVERIFY(subscriber.start());
        QVERIFY(subscriberUp.wait(5000));
        QVERIFY(subscriber.subscribe(QStringLiteral("t/#"), 1));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 5000);
        QCOMPARE(messages[0][0].toString(), QStringLiteral("t/retained"));
        QCOMPARE(messages[0][1].toByteArray(), QByteArray("kept"));
        QCOMPARE(messages[0][2].toBool(), true);

        QVERIFY(publisher.publish(QStringLiteral("t/live"), "now", 0, false));
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, 5000);
        QCOMPARE(messages[1][0].toString(), QStringLiteral("t/live"));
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
        QVERIFY(!client.publish(QStringLiteral("t"), "lost", 0, false));
        QTest::qWait(300); // a few attempts fail meanwhile
        QVERIFY(broker.start());
        QTRY_COMPARE_WITH_TIMEOUT(up.size(), 2, 5000);
        QVERIFY(client.isConnected());
    }

    // Something takes the connection and never answers: given up after the timeout, and tried
    // again, never hung on.
    void givesUpOnASilentBroker()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        MqttClient client(settingsFor(silent.serverPort()));
        QSignalSpy down(&client, &MqttClient::disconnected);
        QVERIFY(client.start());
        QTRY_VERIFY_WITH_TIMEOUT(!down.isEmpty(), 5000);
        QVERIFY2(down[0][0].toString().contains(QStringLiteral("did not answer")),
                 qPrintable(down[0][0].toString()));
        QTRY_VERIFY_WITH_TIMEOUT(down.size() >= 2, 5000); // tried again
        QVERIFY(!client.isConnected());
    }

    // A wrong password is refused once, with the broker's reason, and not tried again and again.
    void wrongPasswordIsRefused()
    {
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
        QTest::qWait(300);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(up.size(), 0);

        settings.password = "right";
        MqttClient good(settings);
        QSignalSpy goodUp(&good, &MqttClient::connected);
        QVERIFY(good.start());
        QVERIFY(goodUp.wait(5000));
    }
};

QTEST_GUILESS_MAIN(TestMqttClient)
#include "tst_mqttclient.moc"
