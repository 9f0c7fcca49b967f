// What the verbs that serve cards to others (serve, mqtt, web) share: which cards to serve
// (--cards, or every card that answers) and opening them through the card service, each refusal
// said in one line; where to listen and whom to let in.
#pragma once

#include "CardService.h"
#include "Verbs.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <optional>

// --cards LIST, and --listen ADDRESS:PORT with its default port.
QCommandLineOption servedCardsOption();
QCommandLineOption listenOption(quint16 defaultPort);

// The cards --cards names, or every card that answers, telling of the held ones that are left
// out. Empty after "no card answers" was said: the verb ends with status 1.
std::optional<QList<int>> servedCards(Invocation &inv);

// Opens the cards, the component's messages labelled with each card; false after the first
// refusal was said.
bool openServedCards(Invocation &inv, karvex::CardService &service, const QList<int> &cards);

struct Listen
{
    QHostAddress address;
    quint16 port;
};

// --listen: ADDRESS:PORT, [IPv6]:PORT, or PORT alone on 127.0.0.1. example is the port the
// usage error shows.
Listen parseListen(const QString &text, quint16 example);

// --allow: ADDRESS/BITS, or one address.
QPair<QHostAddress, int> parseNetwork(const QString &text);
