// The cards of a card service on an MQTT broker, under PREFIX/NODE/: the bridge's availability
// (status, whose "offline" is the connection's last will), each card's availability, its state as
// retained JSON and every line as a retained 0 or 1, published on every change; commands taken
// from .../set topics (never retained ones); and, on request, Home Assistant's discovery
// configuration for each card. On every connection everything is published anew before any
// command is taken, so that what a subscriber sees is the cards as they are now, never a queue of
// old changes.
#pragma once

#include "CardService.h"
#include "MqttClient.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>

class MqttBridge : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString prefix = QStringLiteral("karvex");
        QString node;
        int qos = 1;
        bool readOnly = false;
        bool discovery = false; // Home Assistant's configuration topics
        QString discoveryPrefix = QStringLiteral("homeassistant");
    };

    // The service and the client must outlive the bridge. log takes one line at a time.
    MqttBridge(karvex::CardService &cards, MqttClient &client, const Settings &settings,
               std::function<void(const QString &)> log, QObject *parent = nullptr);

    // PREFIX/NODE/status, the topic of the bridge's last will.
    QString statusTopic() const;
    // Tells the broker that the cards and the bridge go offline, and leaves it.
    void goOffline();

    // Whether a prefix or node can stand in a topic: not empty, no wildcard, no '/' in a node.
    static bool validPrefix(const QString &prefix);
    static bool validNode(const QString &node);
    // The host name as a node: lower case, with what MQTT and Home Assistant do not take as '_'.
    static QString nodeFromHostName(const QString &host);

private:
    QString cardTopic(int card) const;
    void publish(const QString &topic, const QByteArray &payload, bool retain = true);
    void publishEverything();
    void publishCard(int card);
    void publishState(int card);
    void publishLine(int card, int line, bool high);
    void publishDiscovery(int card, quint32 previousOutputs, bool all);
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);
    void command(int card, const QStringList &rest, const QString &topic,
                 const QByteArray &payload);
    void refuse(int card, const QString &topic, const QByteArray &payload, const QString &why);

    karvex::CardService &m_cards;
    MqttClient &m_client;
    Settings m_settings;
    std::function<void(const QString &)> m_log;
    QHash<int, quint32> m_discovered; // the output ports each card's entities were published for
    QSet<QString> m_retainedSeen;     // retained commands already told of
};
