// bench: looks after the shared simulated bench itself, never through a card. Each action is a
// row of the table below with its own arguments, so that the next one is a row and a function.
#include "Values.h"
#include "Verbs.h"

#include "benchreset.h"
#include <karvex/qlib32sim.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace {

// A row of the table of actions, written with its fields named as the verbs' are.
struct Action
{
    // Matched exactly against the first argument in runBench, and also shown in the usage line and
    // the list of action names.
    const char *name;
    const char *arguments = ""; // after the action's name, as the usage line shows them
    // Counts of arguments after the action's name, checked by checkArgumentCount before run is
    // called: show takes none, inputs exactly two.
    int minArguments = 0;
    int maxArguments = 0;
    // The options of bench that this action takes; every other one is a usage error.
    QStringList options = {};
    // Appended as a sentence to the verb's description, so it begins with the action's name.
    const char *summary = "";
    // Gets only the arguments after the action's name; its return value is the run's exit status.
    int (*run)(Invocation &, const QStringList &arguments) = nullptr;
};

// The cards of the bench that running programs hold: as text ("karvex (pid 4242) holds card 1")
// and as JSON objects.
struct Holders
{
    QStringList text;
    QJsonArray json;
};

Holders runningHolders()
{
    Holders held;
    for (const karvex::CardHolder &holder : karvex::runningHolders()) {
        // deviceIndex counts from 0 and cards are shown counting from 1: index 0 is card 1.
        const int card = int(holder.deviceIndex) + 1;
        const QString name = QString::fromLocal8Bit(holder.name.c_str());
        held.text.append(
            QStringLiteral("%1 (pid %2) holds card %3").arg(name).arg(holder.pid).arg(card));
        // The pid goes in as qint64, so QJsonValue stores it as a number whatever the width of the
        // pid type.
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
    // With no running holder, --force changes nothing; with any holder and no --force, nothing is
    // reset.
    if (!held.text.isEmpty() && !inv.options.isSet(QStringLiteral("force"))) {
        stderrLine(inv.prefix() +
                   QStringLiteral("the bench %1 is in use: %2; end those programs first, or give "
                                  "--force to take the cards from them")
                       .arg(bench, held.text.join(QStringLiteral(", "))));
        return 1;
    }
    // The JSON result names under "taken" the holders whose cards the reset took, an empty array
    // when there were none.
    karvex::startBenchOver();
    inv.out.print(QStringLiteral("bench %1 reset: card 1 attached, no other card").arg(bench),
                  {{QStringLiteral("bench"), bench},
                   {QStringLiteral("path"), QString::fromLocal8Bit(QSimBenchPath())},
                   {QStringLiteral("taken"), held.json}});
    return 0;
}

// The slot a card number names, and whether a card is plugged into it.
uint32_t slotOf(const QString &text)
{
    // Card numbers count from 1 and slots from 0: card 3 is slot 2.
    return uint32_t(parseCard(text) - 1);
}

// Outside levels and stuck lines belong to a card: a card plugged in later starts fresh.
uint32_t pluggedSlot(const QString &text, const QString &bench)
{
    const uint32_t index = slotOf(text);
    // Thrown before anything on the bench changes, so a missing card leaves levels and stuck lines
    // untouched.
    if (!QSimAttached(index))
        throw Refusal{QStringLiteral("card %1 is not plugged in on the bench %2 (karvex bench "
                                     "plug %1)")
                          .arg(index + 1)
                          .arg(bench)};
    return index;
}

// Plugging a card that is there, or pulling one that is not, changes nothing: a script may say
// what it wants without asking first.
int plugCard(Invocation &inv, const QStringList &arguments, bool plug)
{
    const uint32_t index = slotOf(arguments.at(0));
    const QString bench = sharedBenchName();
    // Any nonzero result of QSimAttached counts as plugged. Card attached and plug asked gives
    // false != true, so changed is false; card absent and plug asked gives true.
    const bool changed = (QSimAttached(index) != 0) != plug;
    if (changed) {
        if (plug)
            QSimAttach(index);
        else
            QSimDetach(index);
    }
    const QString state = plug ? QStringLiteral("plugged in") : QStringLiteral("pulled");
    // Both outcomes print a line with status 0; a script can tell them apart by "changed" in the
    // JSON.
    inv.out.print(changed ? QStringLiteral("card %1 %2").arg(index + 1).arg(state)
                          : QStringLiteral("card %1 was %2 already").arg(index + 1).arg(state),
                  {{QStringLiteral("card"), int(index) + 1},
                   {QStringLiteral("plugged"), plug},
                   {QStringLiteral("changed"), changed}});
    return 0;
}

int plug(Invocation &inv, const QStringList &arguments)
{
    return plugCard(inv, arguments, true);
}

int unplug(Invocation &inv, const QStringList &arguments)
{
    return plugCard(inv, arguments, false);
}

int setInputs(Invocation &inv, const QStringList &arguments)
{
    // VALUE and --lines are parsed before the card is looked up, so a malformed value is reported
    // even for an empty slot.
    const quint32 value = parseValue(arguments.at(1), karvex::kAllLines, QStringLiteral("value"));
    const uint32_t lines =
        inv.options.isSet(QStringLiteral("lines"))
            ? parseLines(inv.options.value(QStringLiteral("lines")), QStringLiteral("--lines"))
            : karvex::kAllLines;
    const uint32_t index = pluggedSlot(arguments.at(0), sharedBenchName());
    // Bits 24 to 31 of the outside word are no line's, and lines not named keep their levels.
    const uint32_t levels = (QSimInputLevels(index) & ~lines) | (value & lines);
    QSimSetInputLevels(index, levels);
    inv.out.print(
        QStringLiteral("card %1: outside levels %2").arg(index + 1).arg(hexLines(levels)),
        {{QStringLiteral("card"), int(index) + 1}, {QStringLiteral("outside"), hexLines(levels)}});
    return 0;
}

int setStuck(Invocation &inv, const QStringList &arguments)
{
    // The given lines replace the whole stuck set: any line not named is mended, so "none" mends
    // every line.
    const uint32_t lines = parseLines(arguments.at(1), QStringLiteral("lines"));
    const uint32_t index = pluggedSlot(arguments.at(0), sharedBenchName());
    QSimSetStuckLow(index, lines);
    inv.out.print(QStringLiteral("card %1: lines held low: %2").arg(index + 1).arg(lineList(lines)),
                  {{QStringLiteral("card"), int(index) + 1},
                   {QStringLiteral("stuck"), lineList(lines)},
                   {QStringLiteral("mask"), hexLines(lines)}});
    return 0;
}

QString portWords(uint32_t mask)
{
    QStringList words;
    // Port n is "out" when bit n of the mask is set: mask 5 begins out,in,out.
    for (int port = 0; port < karvex::kPortsPerCard; ++port)
        words.append(mask & (1u << port) ? QStringLiteral("out") : QStringLiteral("in"));
    return words.join(QLatin1Char(','));
}

int showBench(Invocation &inv, const QStringList &)
{
    const QString bench = sharedBenchName();
    // Walks every place up to TKarvex::CardCount, printing empty ones too, so the output has one
    // line per place.
    for (uint32_t index = 0; index < uint32_t(TKarvex::CardCount); ++index) {
        const int card = int(index) + 1;
        if (!QSimAttached(index)) {
            inv.out.print(QStringLiteral("card %1: empty").arg(card),
                          {{QStringLiteral("card"), card}, {QStringLiteral("plugged"), false}});
            continue;
        }
        // Zero-initialised; its name and pid are read only for the held and ended results.
        QSimHolderInfo holder{};
        QString held = QStringLiteral("free");
        QJsonValue holderJson; // null: free
        switch (QSimHolder(index, &holder)) {
        case QSIM_HOLDER_HELD:
            held = QStringLiteral("held by %1 (pid %2)")
                       .arg(printable(QString::fromLocal8Bit(holder.name)))
                       .arg(holder.pid);
            holderJson = QJsonObject{{QStringLiteral("name"), QString::fromLocal8Bit(holder.name)},
                                     {QStringLiteral("pid"), qint64(holder.pid)}};
            break;
        // A holder that ended counts as free; its pid is shown in the text, but the JSON holder
        // stays null.
        case QSIM_HOLDER_ENDED:
            held = QStringLiteral("free (pid %1 held it and ended)").arg(holder.pid);
            break;
        // Any other result leaves the card shown as free.
        default:
            break;
        }
        const uint32_t mask = QSimDirectionMask(index);
        const uint32_t latch = QSimOutputLatch(index);
        const uint32_t outside = QSimInputLevels(index);
        const uint32_t stuck = QSimStuckLow(index);
        const uint32_t lines = QSimLineLevels(index);
        // The JSON carries the same port words as the text, split into an array.
        inv.out.print(
            QStringLiteral("card %1: plugged in, %2, directions %3, latch %4, outside %5, stuck "
                           "low %6, lines %7")
                .arg(card)
                .arg(held, portWords(mask), hexLines(latch), hexLines(outside), lineList(stuck),
                     hexLines(lines)),
            {{QStringLiteral("card"), card},
             {QStringLiteral("plugged"), true},
             {QStringLiteral("holder"), holderJson},
             {QStringLiteral("directions"),
              QJsonArray::fromStringList(portWords(mask).split(QLatin1Char(',')))},
             {QStringLiteral("latch"), hexLines(latch)},
             {QStringLiteral("outside"), hexLines(outside)},
             {QStringLiteral("stuck"), lineList(stuck)},
             {QStringLiteral("lines"), hexLines(lines)}});
    }
    return 0;
}

// Row order is the order of the actions in the description, the action list, the error messages
// and tab completion.
const Action kActions[] = {
    {.name = "show",
     .summary = "show prints every card place: empty, or plugged in with its holder, port "
                "directions, output latch, outside levels, stuck-low lines and the levels a read "
                "gives.",
     .run = showBench},
    {.name = "plug",
     .arguments = "CARD",
     .minArguments = 1,
     .maxArguments = 1,
     .summary = "plug CARD plugs a fresh card into its place (nothing when one is there).",
     .run = plug},
    {.name = "unplug",
     .arguments = "CARD",
     .minArguments = 1,
     .maxArguments = 1,
     .summary =
         "unplug CARD pulls it out, and the handle of the program that held it goes with it.",
     .run = unplug},
    {.name = "inputs",
     .arguments = "CARD VALUE",
     .minArguments = 2,
     .maxArguments = 2,
     .options = {QStringLiteral("lines")},
     .summary = "inputs CARD VALUE sets the outside levels that drive its input lines (all high: "
                "pulled up; --lines: only those lines).",
     .run = setInputs},
    {.name = "stuck",
     .arguments = "CARD LINES",
     .minArguments = 2,
     .maxArguments = 2,
     .summary = "stuck CARD LINES holds those lines low, broken, and mends the others (LINES such "
                "as 3,8-11, none or all); a card with a stuck line fails its opening check.",
     .run = setStuck},
    {.name = "reset",
     .options = {QStringLiteral("force")},
     .summary = "reset starts the bench over in place: every card pulled and a fresh card 1 "
                "plugged in, every handle dead, the counts at zero; the event numbers go on. "
                "Refused while a running program holds a card, unless --force.",
     .run = resetBench},
};

// The options of bench itself, each taken by one action or a few.
const QStringList kActionOptions{QStringLiteral("force"), QStringLiteral("lines")};

QString actionNames()
{
    QStringList names;
    for (const Action &action : kActions)
        names.append(QString::fromLatin1(action.name));
    return names.join(QStringLiteral(", "));
}

int runBench(Invocation &inv)
{
    // The verb's minimum of one argument guarantees an action name here.
    const QString name = inv.arguments.at(0);
    const QStringList arguments = inv.arguments.mid(1);
    for (const Action &action : kActions) {
        if (name != QLatin1String(action.name))
            continue;
        const QString usage = QStringLiteral("karvex bench %1 %2")
                                  .arg(name, QLatin1String(action.arguments))
                                  .trimmed();
        checkArgumentCount(arguments, action.arguments, action.minArguments, action.maxArguments,
                           usage);
        for (const QString &option : kActionOptions)
            if (inv.options.isSet(option) && !action.options.contains(option))
                throw UsageError{
                    QStringLiteral("%1 takes no --%2: usage: %3").arg(name, option, usage)};
        // The action's status is the verb's exit status.
        return action.run(inv, arguments);
    }
    throw UsageError{
        QStringLiteral("unknown action '%1': the actions are %2").arg(name, actionNames())};
}

} // namespace

Verb benchVerb()
{
    // Static and built once, so the pointer handed out by constData stays valid for as long as the
    // program runs.
    static const QByteArray description = [] {
        QByteArray text = "Acts on the shared simulated bench that the programs of this user work "
                          "on (KARVEX_BENCH names another), without opening a card: each change is "
                          "one event in the bench's ring, as the front panel's are, so the panel "
                          "and karvex probe see it at once.";
        for (const Action &action : kActions)
            text += QByteArray(" ") + action.summary;
        return text + " Only on the simulated bench.";
    }();
    // Tab completion reads the actions from this line.
    static const QByteArray summary =
        "Acts on the bench (actions: " + actionNames().toLatin1() + ").";
    // The verb's limit is the action name plus the largest count of any row, 1 + 2 = 3 with this
    // table; each action's own count is checked again in runBench.
    int mostArguments = 0;
    for (const Action &action : kActions)
        mostArguments = std::max(mostArguments, action.maxArguments);
    return {.name = "bench",
            .arguments = "ACTION",
            .minArguments = 1,
            .maxArguments = 1 + mostArguments,
            .summary = summary.constData(),
            .description = description.constData(),
            .example = "karvex bench inputs 1 0x00ff00",
            .options =
                {QCommandLineOption(QStringLiteral("force"),
                                    QStringLiteral("reset: also while running programs hold cards; "
                                                   "their handles die.")),
                 QCommandLineOption(QStringLiteral("lines"),
                                    QStringLiteral("inputs: only these lines (such as 0-7,12) take "
                                                   "VALUE's levels; the others keep theirs."),
                                    QStringLiteral("LIST"))},
            .run = runBench};
}
