// list: the cards that answer, one line each.
#include "CardSession.h"
#include "Verbs.h"

#include <karvex/qlib32.h>

#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>
#endif

namespace {

int runList(Invocation &inv)
{
    int found = 0;
    for (uint32_t index = 0; index < uint32_t(TKarvex::CardCount); ++index) {
        const int card = int(index) + 1;
        QJsonObject result{{QStringLiteral("card"), card}};
        QString text = QStringLiteral("card %1").arg(card);
#ifdef KARVEX_SIMULATED_CARDS
        // The bench shows who holds a card without opening it, so a card in use is listed too.
        if (!QSimAttached(index))
            continue;
        QSimHolderInfo holder{};
        if (QSimHolder(index, &holder) == QSIM_HOLDER_HELD) {
            const QString name = QString::fromLocal8Bit(holder.name);
            // Another program's name is outside text, shown on a terminal.
            text += QStringLiteral(": held by %1 (pid %2)").arg(printable(name)).arg(holder.pid);
            result.insert(QStringLiteral("holder"),
                          QJsonObject{{QStringLiteral("name"), name},
                                      {QStringLiteral("pid"), qint64(holder.pid)}});
        } else {
            text += QStringLiteral(": free");
            result.insert(QStringLiteral("holder"), QJsonValue::Null);
        }
#else
        // The card library can only tell by opening: a card that another program holds does not
        // answer.
        if (!cardOpensBare(card))
            continue;
#endif
        inv.out.print(text, result);
        ++found;
    }
    if (found > 0)
        return 0;
    // Nothing to list is nothing to do it on, as serve says: the same line, the same status.
    stderrLine(inv.prefix() + QStringLiteral("no card answers"));
    return 1;
}

} // namespace

Verb listVerb()
{
    return {.name = "list",
            .summary = "Lists the cards that answer, one line each.",
            .description =
#ifdef KARVEX_SIMULATED_CARDS
                "On the simulated bench every attached card is listed with the program that holds "
                "it, if any; the bench is only looked at, no card is opened."
#else
                "Each card number is opened and closed again at once with the card library's own "
                "calls, without the opening check; a card that another program holds does not "
                "answer and is not listed."
#endif
                " When no card answers, it says so on standard error and the exit status is 1.",
            .example = "karvex list --json",
            .run = runList};
}
