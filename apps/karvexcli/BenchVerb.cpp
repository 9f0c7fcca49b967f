// bench: looks after the shared simulated bench itself, never through a card. Each action is a
// row of the table below with its own arguments, so that the next one is a row and a function.
#include "Arguments.h"
#include "Verbs.h"

#ifdef KARVEX_SIMULATED_BENCH
#include <karvex/qlib32sim.h>

#include <QJsonArray>
#endif

#include <algorithm>

namespace {

struct Action
{
    const char *name;
    const char *arguments; // after the action's name, as the usage line shows them
    int minArguments;
    int maxArguments;
    const char *summary;
    int (*run)(Invocation &, const QStringList &arguments);
};

#ifdef KARVEX_SIMULATED_BENCH

// The cards of the bench that running programs hold: as text ("card 1 by karvex (pid 4242)")
// and as JSON objects.
struct Holders
{
    QStringList text;
    QJsonArray json;
};

Holders runningHolders()
{
    Holders held;
    for (uint32_t index = 0; index < uint32_t(TKarvex::CardCount); ++index) {
        QSimHolderInfo holder{};
        if (QSimHolder(index, &holder) != QSIM_HOLDER_HELD)
            continue;
        const int card = int(index) + 1;
        const QString name = QString::fromLocal8Bit(holder.name);
        held.text.append(
            QStringLiteral("card %1 by %2 (pid %3)").arg(card).arg(name).arg(holder.pid));
        held.json.append(QJsonObject{{QStringLiteral("card"), card},
                                     {QStringLiteral("name"), name},
                                     {QStringLiteral("pid"), qint64(holder.pid)}});
    }
    return held;
}

// In place, so that every program on the bench stays on it: a bench file deleted to start over
// would leave the running ones on the old file and let a card be held twice.
int resetBench(Invocation &inv, const QStringList &)
{
    const QString bench = sharedBenchName();
    const Holders held = runningHolders();
    if (!held.text.isEmpty() && !inv.options.isSet(QStringLiteral("force"))) {
        stderrLine(inv.prefix() +
                   QStringLiteral("the bench %1 is in use: %2 held; end those programs first, or "
                                  "give --force to take the cards from them")
                       .arg(bench, held.text.join(QStringLiteral(", "))));
        return 1;
    }
    // As a new bench starts: card 1 attached and healthy, the other slots empty.
    QSimReset();
    QSimAttach(0);
    inv.out.print(QStringLiteral("bench %1 reset: card 1 attached, no other card").arg(bench),
                  {{QStringLiteral("bench"), bench},
                   {QStringLiteral("path"), QString::fromLocal8Bit(QSimBenchPath())},
                   {QStringLiteral("taken"), held.json}});
    return 0;
}

#else

[[noreturn]] void noBench()
{
    throw UsageError{QStringLiteral("bench looks after the simulated bench, and this karvex drives "
                                    "cards through the card library: there is no bench")};
}

int resetBench(Invocation &, const QStringList &)
{
    noBench();
}

#endif

const Action kActions[] = {
    {"reset", "", 0, 0,
     "reset starts the bench over in place: every card pulled and a fresh card 1 plugged in, "
     "every handle dead, the counts at zero; the event numbers go on. Refused while a running "
     "program holds a card, unless --force.",
     resetBench},
};

QString actionNames()
{
    QStringList names;
    for (const Action &action : kActions)
        names.append(QString::fromLatin1(action.name));
    return names.join(QStringLiteral(", "));
}

int runBench(Invocation &inv)
{
#ifndef KARVEX_SIMULATED_BENCH
    noBench();
#endif
    const QString name = inv.arguments.at(0);
    const QStringList arguments = inv.arguments.mid(1);
    for (const Action &action : kActions) {
        if (name != QLatin1String(action.name))
            continue;
        if (arguments.size() < action.minArguments || arguments.size() > action.maxArguments)
            throw UsageError{QStringLiteral("usage: karvex bench %1 %2")
                                 .arg(name, QLatin1String(action.arguments))
                                 .trimmed()};
        return action.run(inv, arguments);
    }
    throw UsageError{
        QStringLiteral("unknown action '%1': the actions are %2").arg(name, actionNames())};
}

} // namespace

Verb benchVerb()
{
    static const QByteArray description = [] {
        QByteArray text = "Acts on the shared simulated bench that the programs of this user work "
                          "on (KARVEX_BENCH names another), without opening a card.";
        for (const Action &action : kActions)
            text += QByteArray(" ") + action.summary;
        return text + " Only on the simulated bench.";
    }();
    int mostArguments = 0;
    for (const Action &action : kActions)
        mostArguments = std::max(mostArguments, action.maxArguments);
    return {"bench",
            "ACTION",
            1,
            1 + mostArguments,
            "Looks after the simulated bench itself (actions: reset).",
            description.constData(),
            "karvex bench reset",
            {QCommandLineOption(QStringLiteral("force"),
                                QStringLiteral("reset: also while running programs hold cards; "
                                               "their handles die."))},
            runBench};
}
