// karvex: the cards from a shell, one verb a run, in the manner of the Linux GPIO tools.
#include "Arguments.h"
#include "Help.h"
#include "Verbs.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#ifdef KARVEX_SIMULATED_BENCH
#include <karvex/qlib32sim.h>
#endif

using namespace karvex;

namespace {

void printOut(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

int runVerb(const Verb &verb, const QStringList &arguments, Stopper &stopper,
            KarvexServices &services)
{
    const QString prefix = QStringLiteral("karvex %1: ").arg(QLatin1String(verb.name));
    const QString seeHelp = QStringLiteral(" (karvex %1 --help)").arg(QLatin1String(verb.name));
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const auto [json, lang, help] = commonOptions();
    parser.addOptions(verb.options);
    parser.addOptions({json, lang, help});
    if (!parser.parse(QStringList{QStringLiteral("karvex")} + arguments)) {
        stderrLine(prefix + parser.errorText() + seeHelp);
        return 2;
    }
    if (parser.isSet(help)) {
        printOut(helpOf(verb, parser));
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() < verb.minArguments || positional.size() > verb.maxArguments) {
        const QStringList expected = QString::fromLatin1(verb.arguments).split(QLatin1Char(' '));
        const QString what =
            positional.size() < verb.minArguments
                ? QStringLiteral("%1 is missing").arg(expected.value(positional.size()))
                : QStringLiteral("unexpected argument '%1'").arg(positional.at(verb.maxArguments));
        stderrLine(prefix + what + QStringLiteral(": usage: ") + usageLine(verb));
        return 2;
    }
    try {
        Output out(parser.isSet(json), stopper);
        Invocation invocation{QLatin1String(verb.name),
                              positional,
                              parser,
                              parseLanguage(parser.value(lang)),
                              out,
                              stopper,
                              services};
#ifdef KARVEX_SIMULATED_BENCH
        // A verb that goes on for a while stops once its bench has gone from under it (the
        // library says why): it would only go on alone, on a bench that no other program sees.
        QTimer benchWatch;
        QObject::connect(&benchWatch, &QTimer::timeout, &stopper, [&stopper] {
            if (QSimBenchLost())
                stopper.request();
        });
        benchWatch.start(200);
        const int status = verb.run(invocation);
        return status == 0 && QSimBenchLost() ? 1 : status;
#else
        return verb.run(invocation);
#endif
    } catch (const UsageError &error) {
        stderrLine(prefix + error.message);
        return 2;
    } catch (const Refusal &refusal) {
        stderrLine(prefix + refusal.message);
        return 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("karvex"));
    const QStringList arguments = QCoreApplication::arguments();
    const QString first = arguments.value(1);
    if (first == u"--help" || first == u"-h" || first == u"help") {
        printOut(overview());
        return 0;
    }
    if (first == u"--version") {
        printOut(versionLine());
        return 0;
    }
    if (first.isEmpty()) {
        stderrLine(QStringLiteral("karvex: no verb given: the verbs are %1 (karvex --help)")
                       .arg(verbNames()));
        return 2;
    }
    for (const Verb &verb : allVerbs()) {
        if (first != QLatin1String(verb.name))
            continue;
        Stopper stopper;
        KarvexServices services;
        ScopedAppServices use(services);
        return runVerb(verb, arguments.mid(2), stopper, services);
    }
    stderrLine(QStringLiteral("karvex: unknown verb '%1': the verbs are %2 (karvex --help)")
                   .arg(first, verbNames()));
    return 2;
}
