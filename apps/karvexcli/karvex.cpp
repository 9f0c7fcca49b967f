// karvex: the cards from a shell, one verb a run, in the manner of the Linux GPIO tools.
#include "Help.h"
#include "Values.h"
#include "Verbs.h"

#include <QCoreApplication>
#include <QHash>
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

// Whether an argument is a negative number ("-1", "-0x10"), which is a value, not an option.
bool isNegativeNumber(const QString &argument)
{
    return argument.size() > 1 && argument[0] == u'-' && argument[1].isDigit();
}

// Whether an argument names an option that takes a value in the next argument.
bool takesNextValue(const QString &argument, const QList<QCommandLineOption> &options)
{
    if (!argument.startsWith(u'-') || argument.contains(u'='))
        return false;
    QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1);
    for (const QCommandLineOption &option : options)
        if (!option.valueName().isEmpty() && option.names().contains(name))
            return true;
    return false;
}

int runVerb(const Verb &verb, const QStringList &arguments, Stopper &stopper,
            KarvexServices &services)
{
    const QString prefix = QStringLiteral("karvex %1: ").arg(QLatin1String(verb.name));
    const QString seeHelp = QStringLiteral(" (karvex %1 --help)").arg(QLatin1String(verb.name));
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const auto [json, lang, help] = commonOptions();
    const QList<QCommandLineOption> options = verb.options + QList{json, lang, help};
    parser.addOptions(options);
    // A negative number is a value given wrongly, not an option: it goes to the parser in
    // disguise and comes back as the argument it was, to be told what is allowed.
    QStringList disguised{QStringLiteral("karvex")};
    QHash<QString, QString> negatives;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (isNegativeNumber(argument) && (i == 0 || !takesNextValue(arguments[i - 1], options))) {
            const QString stand = QStringLiteral("\x01%1").arg(i);
            negatives.insert(stand, argument);
            disguised.append(stand);
        } else {
            disguised.append(argument);
        }
    }
    if (!parser.parse(disguised)) {
        stderrLine(prefix + parser.errorText() + seeHelp);
        return 2;
    }
    if (parser.isSet(help)) {
        printOut(helpOf(verb, options));
        return 0;
    }
    QStringList positional = parser.positionalArguments();
    for (QString &argument : positional)
        argument = negatives.value(argument, argument);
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
    // Errors are JSON from the first, also those about the command line itself.
    setJsonStandardError(arguments.contains(QStringLiteral("--json")) ||
                         arguments.contains(QStringLiteral("-json")));
#ifdef KARVEX_SIMULATED_BENCH
    // The simulated library's own reports (a bench refused, a bench lost) are problems like ours.
    QSimSetReportHandler([](const char *line) { stderrLine(QString::fromLocal8Bit(line)); });
#endif

    // Options may come before the verb: the verb is the first argument that is neither an
    // option nor an option's value.
    QList<QCommandLineOption> valued{commonOptions().lang};
    for (const Verb &verb : allVerbs())
        valued += verb.options;
    QStringList before;
    qsizetype at = 1;
    while (at < arguments.size() && arguments[at].startsWith(u'-') && arguments[at] != u"-" &&
           !isNegativeNumber(arguments[at])) {
        before.append(arguments[at]);
        if (takesNextValue(arguments[at], valued) && at + 1 < arguments.size())
            before.append(arguments[++at]);
        ++at;
    }
    const QString first = arguments.value(at);
    const bool helpAsked = before.contains(QStringLiteral("--help")) ||
                           before.contains(QStringLiteral("-h")) ||
                           before.contains(QStringLiteral("-help"));
    if (first == u"help" || (first.isEmpty() && helpAsked)) {
        printOut(overview());
        return 0;
    }
    if (first.isEmpty() && before.contains(QStringLiteral("--version"))) {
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
        return runVerb(verb, before + arguments.mid(at + 1), stopper, services);
    }
    stderrLine(QStringLiteral("karvex: unknown verb '%1': the verbs are %2 (karvex --help)")
                   .arg(first, verbNames()));
    return 2;
}
