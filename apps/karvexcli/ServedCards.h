// What the verbs that serve cards to others (serve, mqtt) share: which cards to serve (--cards,
// or every card that answers) and opening them through the card service, each refusal said in
// one line.
#pragma once

#include "CardService.h"
#include "Verbs.h"

#include <QList>
#include <optional>

// The cards --cards names, or every card that answers, telling of the held ones that are left
// out. Empty after "no card answers" was said: the verb ends with status 1.
std::optional<QList<int>> servedCards(Invocation &inv);

// Opens the cards, the component's messages labelled with each card; false after the first
// refusal was said.
bool openServedCards(Invocation &inv, karvex::CardService &service, const QList<int> &cards);
