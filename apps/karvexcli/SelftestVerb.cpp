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
        services.setPromptInput(0, inv.prefix() +
                                       QStringLiteral("card %1: press Enter to go on ").arg(card));
    int step = 0;
    services.onBox = [&](const QString &text, const QString &caption, uint32_t flags) {
        if (inv.out.json())
            inv.out.print(QString(), {{QStringLiteral("card"), card},
                                      {QStringLiteral("step"), ++step},
                                      {QStringLiteral("caption"), plainLines(caption)},
                                      {QStringLiteral("text"), plainLines(text)},
                                      {QStringLiteral("icon"), iconWord(flags)}});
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
        stderrLine(
            inv.prefix() +
            QStringLiteral("card %1: the self-test was stopped; the card is closed").arg(card));
        return 1;
    }
    return 0;
}

} // namespace

Verb selftestVerb()
{
    return {"selftest",
            "CARD",
            1,
            1,
            "Runs the guided self-test of a card's outputs.",
            "Switches all ports to output and drives all lines low, high and low again. Before "
            "each step a message on standard error says what to measure on the card's "
            "connector, and the test waits for Enter (end of input counts as Enter); --yes goes "
            "on without waiting. Ctrl+C stops the test and closes the card. Opening checks the "
            "card unless --no-check.",
            "karvex selftest 1",
            {QCommandLineOption(QStringLiteral("yes"),
                                QStringLiteral("Do not wait for Enter after each message. "
                                               "Default: wait.")),
             noCheckOption()},
            runSelftest};
}
