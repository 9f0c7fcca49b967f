// The MQTT bridge between a card service on the test's private bench and a real mosquitto broker:
// what a subscriber sees on connecting and on every change, the commands and their refusals, a
// pulled card, a broker that went away and came back, and Home Assistant's discovery.
#include "Broker.h"
#include "FakeAppServices.h"
#include "MqttBridge.h"
#include "SimCards.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using karvex::CardOpening;
using karvex::CardService;

namespace {

MqttClient::Settings clientSettings(quint16 port)
{
    MqttClient::Settings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.retryFirstMs = 50;
    settings.retryMaxMs = 200;
    return settings;
}

// A subscriber to everything, keeping the last payload of each topic and every message in order.
struct Watcher
{
    explicit Watcher(quint16 port, const QString &filter = QStringLiteral("#"))
        : client(clientSettings(port))
    {
        QObject::connect(&client, &MqttClient::message, &client,
                         [this](const QString &topic, const QByteArray &payload, bool) {
                             last.insert(topic, payload);
                             all.append({topic, payload});
                         });
        QObject::connect(&client, &MqttClient::connected, &client,
                         [this, filter] { client.subscribe(filter, 1); });
        client.start();
    }
    QJsonObject json(const QString &topic) const
    {
        return QJsonDocument::fromJson(last.value(topic)).object();
    }
    int count(const QString &topic) const
    {
        int n = 0;
        for (const auto &[t, p] : all)
            n += t == topic;
        return n;
    }

    MqttClient client;
    QHash<QString, QByteArray> last;
    QList<std::pair<QString, QByteArray>> all;
};

// A bridge for card 1, its service and its client; the bench's cards are the test's.
struct Bridge
{
    Bridge(quint16 port, MqttBridge::Settings settings = {},
           CardOpening opening = CardOpening::Checked)
        : service(opening), client([&] {
              MqttClient::Settings s = clientSettings(port);
              s.will = {QStringLiteral("karvex/node/status"), "offline", 1, true};
              return s;
          }())
    {
        settings.node = QStringLiteral("node");
        service.setWatchInterval(2);
        [[maybe_unused]] const auto refused = service.open({1});
        bridge = std::make_unique<MqttBridge>(service, client, settings,
                                              [this](const QString &line) { log.append(line); });
        client.start();
    }

    // Whether the bridge connected to the broker within a few seconds.
    bool connects()
    {
        QSignalSpy up(&client, &MqttClient::connected);
        return client.isConnected() || up.wait(5000);
    }

    CardService service;
    MqttClient client;
    std::unique_ptr<MqttBridge> bridge;
    QStringList log;
};

const QString card1 = QStringLiteral("karvex/node/card1");

} // namespace

class TestMqttBridge : public QObject
{
    Q_OBJECT

    karvex::FakeAppScope m_app;

private slots:
    void initTestCase()
    {
        if (Broker::program().isEmpty())
            QSKIP("mosquitto is not installed (scripts/setup installs it)");
    }

    // On connecting: the bridge and the card online, the card's state and every line, retained,
    // so that a subscriber that comes later sees them too; then every input change as it comes.
    void publishesStateAndChanges()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        Bridge bridge(broker.port());
        QVERIFY(bridge.connects());

        Watcher late(broker.port());
        QTRY_COMPARE_WITH_TIMEOUT(late.last.value(card1 + QStringLiteral("/line/23")),
                                  QByteArray("1"), 5000);
        QCOMPARE(late.last.value(QStringLiteral("karvex/node/status")), QByteArray("online"));
        QCOMPARE(late.last.value(card1 + QStringLiteral("/status")), QByteArray("online"));
        const QJsonObject state = late.json(card1 + QStringLiteral("/state"));
        QCOMPARE(state.value(QStringLiteral("lines")).toInteger(), 0xffffff);
        QCOMPARE(state.value(QStringLiteral("directions")).toArray(),
                 (QJsonArray{QStringLiteral("in"), QStringLiteral("in"), QStringLiteral("in")}));

        // Changes, in order, none lost.
        for (uint32_t levels : {0xfffffeu, 0xfffffcu, 0xfffffeu, 0xffffffu})
            cards.inputs(1, levels);
        QTRY_COMPARE_WITH_TIMEOUT(late.count(card1 + QStringLiteral("/line/0")), 3, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(late.count(card1 + QStringLiteral("/line/1")), 3, 5000);
        QStringList line0;
        for (const auto &[topic, payload] : late.all)
            if (topic == card1 + QStringLiteral("/line/0"))
                line0.append(QString::fromLatin1(payload));
        QCOMPARE(line0,
                 (QStringList{QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")}));
        QTRY_COMPARE_WITH_TIMEOUT(
            late.json(card1 + QStringLiteral("/state")).value(QStringLiteral("lines")).toInteger(),
            0xffffff, 5000);
    }

    // Commands drive the card; a malformed one, one for a line of an input port and a retained
    // one change nothing, and the first two are answered on the card's error topic.
    void takesAndRefusesCommands()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        Bridge bridge(broker.port());
        QVERIFY(bridge.connects());
        Watcher peer(broker.port());
        QTRY_VERIFY_WITH_TIMEOUT(peer.client.isConnected(), 5000);

        peer.client.publish(card1 + QStringLiteral("/line/3/set"), "1", 1, false);
        QTRY_VERIFY_WITH_TIMEOUT(peer.last.contains(card1 + QStringLiteral("/error")), 5000);
        QVERIFY(QString::fromUtf8(peer.last.value(card1 + QStringLiteral("/error")))
                    .contains(QStringLiteral("input")));
        QCOMPARE(SimCards::mask(1), 0u);

        peer.client.publish(card1 + QStringLiteral("/port/0/direction/set"), "out", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(SimCards::mask(1), 1u, 5000);
        peer.client.publish(card1 + QStringLiteral("/port/0/set"), "0x0f", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(SimCards::latch(1) & 0xffu, 0x0fu, 5000);
        peer.client.publish(card1 + QStringLiteral("/line/7/set"), "ON", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(SimCards::latch(1) & 0xffu, 0x8fu, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(card1 + QStringLiteral("/line/7")),
                                  QByteArray("1"), 5000);

        const int errors = peer.count(card1 + QStringLiteral("/error"));
        for (const auto &[topic, payload] :
             QList<std::pair<QString, QByteArray>>{{QStringLiteral("/line/7/set"), "2"},
                                                   {QStringLiteral("/line/24/set"), "1"},
                                                   {QStringLiteral("/port/0/set"), "256"},
                                                   {QStringLiteral("/word/set"), "\x1b[2J"},
                                                   {QStringLiteral("/port/0/direction/set"), "up"}})
            peer.client.publish(card1 + topic, payload, 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(peer.count(card1 + QStringLiteral("/error")), errors + 5, 5000);
        QCOMPARE(SimCards::latch(1) & 0xffu, 0x8fu);
    }

    // A command the broker keeps (retained) would act again on every connection: a bridge that
    // connects after it was sent ignores it and says so once.
    void ignoresRetainedCommands()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        Watcher peer(broker.port());
        QTRY_VERIFY_WITH_TIMEOUT(peer.client.isConnected(), 5000);
        peer.client.publish(card1 + QStringLiteral("/port/0/direction/set"), "out", 1, true);
        peer.client.publish(card1 + QStringLiteral("/word/set"), "0", 1, true);
        QTRY_VERIFY_WITH_TIMEOUT(peer.last.contains(card1 + QStringLiteral("/word/set")), 5000);

        Bridge bridge(broker.port());
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(card1 + QStringLiteral("/status")),
                                  QByteArray("online"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(
            bridge.log.filter(QStringLiteral("ignored a retained command")).size(), 2, 5000);
        QCOMPARE(SimCards::mask(1), 0u);
        QCOMPARE(SimCards::latch(1), 0xffffffu);
    }

    // A pulled card is offline and refuses commands until it is back; then its state is right.
    void pulledCardGoesOfflineAndComesBack()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        Bridge bridge(broker.port());
        QVERIFY(bridge.connects());
        Watcher peer(broker.port());
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(card1 + QStringLiteral("/status")),
                                  QByteArray("online"), 5000);

        cards.detach(1);
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(card1 + QStringLiteral("/status")),
                                  QByteArray("offline"), 5000);
        peer.client.publish(card1 + QStringLiteral("/word/set"), "0", 1, false);
        QTRY_VERIFY_WITH_TIMEOUT(
            QString::fromUtf8(peer.last.value(card1 + QStringLiteral("/error")))
                .contains(QStringLiteral("unavailable")),
            5000);

        // Back with its inputs pulled up, as a checked opening wants them.
        cards.attach(1);
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(card1 + QStringLiteral("/status")),
                                  QByteArray("online"), 5000);
        cards.inputs(1, 0x123456);
        QTRY_COMPARE_WITH_TIMEOUT(
            peer.json(card1 + QStringLiteral("/state")).value(QStringLiteral("lines")).toInteger(),
            0x123456, 5000);
    }

    // The broker goes away and comes back: everything is published again, commands work again,
    // and nothing of the time between is replayed.
    void brokerComesBack()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        Bridge bridge(broker.port());
        QVERIFY(bridge.connects());
        QSignalSpy again(&bridge.client, &MqttClient::connected);
        broker.stop(); // its retained messages go with it: persistence is off
        // Changed once the bridge knows the broker is gone: a change in the moment before that
        // is still handed to the connection that is going, and its library sends it again on
        // the next one, as QoS 1 asks.
        QTRY_VERIFY_WITH_TIMEOUT(!bridge.client.isConnected(), 5000);
        cards.inputs(1, 0xff00ff);
        QTest::qWait(100);
        QVERIFY(broker.start());
        QTRY_COMPARE_WITH_TIMEOUT(again.size(), 1, 5000);

        Watcher peer(broker.port());
        QTRY_COMPARE_WITH_TIMEOUT(
            peer.json(card1 + QStringLiteral("/state")).value(QStringLiteral("lines")).toInteger(),
            0xff00ff, 5000);
        QCOMPARE(peer.last.value(QStringLiteral("karvex/node/status")), QByteArray("online"));
        QCOMPARE(peer.count(card1 + QStringLiteral("/line/8")), 1); // the state, not the history
        peer.client.publish(card1 + QStringLiteral("/port/2/direction/set"), "out", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(SimCards::mask(1), 4u, 5000);
    }

    // Read-only: no command is taken.
    void readOnlyTakesNoCommand()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        MqttBridge::Settings settings;
        settings.readOnly = true;
        Bridge bridge(broker.port(), settings, CardOpening::ReadOnly);
        QVERIFY(bridge.connects());
        Watcher peer(broker.port());
        QTRY_VERIFY_WITH_TIMEOUT(peer.client.isConnected(), 5000);
        peer.client.publish(card1 + QStringLiteral("/port/0/direction/set"), "out", 1, false);
        QTest::qWait(300);
        QCOMPARE(SimCards::mask(1), 0u);
    }

    // Discovery: a binary sensor per input line, a switch per output line, published again when
    // Home Assistant comes back online; a port that changes direction loses its old entities.
    void homeAssistantDiscovery()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        MqttBridge::Settings settings;
        settings.discovery = true;
        Bridge bridge(broker.port(), settings);
        QVERIFY(bridge.connects());
        Watcher ha(broker.port(), QStringLiteral("homeassistant/#"));
        const QString sensor =
            QStringLiteral("homeassistant/binary_sensor/karvex_node_card1_line5/config");
        const QString toggle =
            QStringLiteral("homeassistant/switch/karvex_node_card1_line5/config");
        QTRY_VERIFY_WITH_TIMEOUT(ha.last.contains(sensor), 5000);
        const QJsonObject config = ha.json(sensor);
        QCOMPARE(config.value(QStringLiteral("state_topic")).toString(),
                 card1 + QStringLiteral("/line/5"));
        QCOMPARE(config.value(QStringLiteral("availability")).toArray().size(), 2);
        QCOMPARE(config.value(QStringLiteral("availability_mode")).toString(),
                 QStringLiteral("all"));

        QCOMPARE(bridge.service.setOutputPorts(1, 1u), CardService::Result::Done);
        QTRY_VERIFY_WITH_TIMEOUT(ha.last.contains(toggle), 5000);
        QCOMPARE(ha.last.value(sensor), QByteArray()); // removed
        QCOMPARE(ha.json(toggle).value(QStringLiteral("command_topic")).toString(),
                 card1 + QStringLiteral("/line/5/set"));

        const int before = ha.count(toggle);
        ha.client.publish(QStringLiteral("homeassistant/status"), "online", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(ha.count(toggle), before + 1, 5000);
    }

    // Going offline: the cards and the bridge say so before the bridge leaves.
    void goesOffline()
    {
        SimCards cards;
        cards.attach(1);
        Broker broker;
        QVERIFY(broker.start());
        Bridge bridge(broker.port());
        QVERIFY(bridge.connects());
        Watcher peer(broker.port());
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(QStringLiteral("karvex/node/status")),
                                  QByteArray("online"), 5000);
        bridge.bridge->goOffline();
        QTRY_COMPARE_WITH_TIMEOUT(peer.last.value(QStringLiteral("karvex/node/status")),
                                  QByteArray("offline"), 5000);
        QCOMPARE(peer.last.value(card1 + QStringLiteral("/status")), QByteArray("offline"));
    }
};

QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqttbridge.moc"
