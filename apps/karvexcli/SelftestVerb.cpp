// selftest: the component's guided self-test, its boxes turned into prompts on the terminal.
#include "CardSession.h"
#include "Values.h"
#include "Verbs.h"

#include <QScopeGuard>

using namespace karvex;

namespace {

QString iconWord(uint32_t flags)
{
    return (flags & karvex::BoxFlag::IconMask) == karvex::BoxFlag::IconWarning
               ? QStringLiteral("warning")
               : QStringLiteral("information");
}

int runSelftest(Invocation &inv)
{
    const int card = parseCard(inv.arguments.at(0));
    const bool wait = !inv.options.isSet(QStringLiteral("yes"));

    CardSession session(inv, card, openingFor(inv, true));
    if (!session.open())
        return 1;

    KarvexServices &services = inv.services;
    const auto restore = qScopeGuard([&services] {
        services.setPromptInput(-1, QString());
        services.onBox = nullptr;
    });
    if (wait)
        services.setPromptInput(
            0,
            promptLine(inv.prefix() + QStringLiteral("card %1: press Enter to go on ").arg(card)));
    // The component drives the patterns and a person measures them; the lines are read back at
    // every box after the first, so that the test also has a verdict of its own: low, high,
    // low, as the patterns before those boxes drove them.
    constexpr quint32 kExpected[] = {0, karvex::kAllLines, 0};
    int step = 0;
    QString fault;
    services.onBox = [&](const QString &text, const QString &caption, uint32_t flags) {
        ++step;
        if (inv.out.json())
            inv.out.print(QString(), {{QStringLiteral("card"), card},
                                      {QStringLiteral("step"), step},
                                      {QStringLiteral("caption"), plainLines(caption)},
                                      {QStringLiteral("text"), plainLines(text)},
                                      {QStringLiteral("icon"), iconWord(flags)}});
        if (step < 2 || step > 4 || !session.karvex() || !fault.isEmpty())
            return;
        const quint32 read = session.karvex()->ReadPorts() & karvex::kAllLines;
        const quint32 expected = kExpected[step - 2];
        if (read != expected)
            fault = QStringLiteral("driven %1, the lines read %2 (lines that differ: %3)")
                        .arg(hexLines(expected), hexLines(read), lineList(read ^ expected));
    };
    // Ctrl+C in the middle: end the wait and close the card; the component returns from the
    // test as soon as it finds itself gone.
    const QMetaObject::Connection stop =
        QObject::connect(&inv.stopper, &Stopper::stopRequested, [&] {
            services.stopWaiting();
            session.close();
        });
    // A card pulled in the middle ends the test as Ctrl+C does, said once as a pull.
    session.stopOnPull();
    session.karvex()->setUSBportTest(true);
    QObject::disconnect(stop);
    const bool interrupted = !session.karvex();
    const bool pulled = session.pulled();
    session.close();
    if (pulled)
        return 1;
    if (interrupted) {
        stoppedLine(inv.prefix() +
                    QStringLiteral("card %1: the self-test was stopped; the card is closed, no "
                                   "verdict")
                        .arg(card));
        return 1;
    }
    const bool passed = step == 4 && fault.isEmpty();
    const QString why = !fault.isEmpty() ? fault
                        : passed
                            ? QStringLiteral("the lines read back low, high and low as driven")
                            : QStringLiteral("the test ended after %1 of its 4 steps").arg(step);
    inv.out.print(
        QStringLiteral("card %1: self-test %2: %3")
            .arg(card)
            .arg(passed ? QStringLiteral("passed") : QStringLiteral("failed"), why),
        {{QStringLiteral("card"), card},
         {QStringLiteral("verdict"), passed ? QStringLiteral("passed") : QStringLiteral("failed")},
         {QStringLiteral("why"), why}});
    return passed ? 0 : 1;
}

} // namespace

Verb selftestVerb()
{
    return {
        .name = "selftest",
        .arguments = "CARD",
        .minArguments = 1,
        .maxArguments = 1,
        .summary = "Runs the guided self-test of a card's outputs.",
        .description =
            "Switches all ports to output and drives all lines low, high and low again. Before "
            "each step a message on standard error says what to measure on the card's "
            "connector, and the test waits for Enter (end of input counts as Enter); --yes goes "
            "on without waiting (with --json each message is a JSON object on standard output, "
            "each wait a {\"prompt\": ...} line on standard error). The lines are also read back "
            "after each pattern: at the end it prints the verdict, self-test passed (status 0) or "
            "failed and why (status 1). Ctrl+C stops the test and closes the card, with no verdict "
            "(status 1). Opening checks the card unless --no-check.",
        .example = "karvex selftest 1",
        .options = {QCommandLineOption(QStringLiteral("yes"),
                                       QStringLiteral("Do not wait for Enter after each message. "
                                                      "Default: wait.")),
                    noCheckOption()},
        .run = runSelftest};
}
