// karvex: the cards from a shell, one verb a run, in the manner of the Linux GPIO tools.
#include "Help.h"
#include "Values.h"
#include "Verbs.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>
#include <cstdio>

#ifdef KARVEX_SIMULATED_CARDS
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

// What the parser found wrong, as the other usage lines read: lower case, no full stop, and an
// unknown option as it was typed ("--verbose"), not as the parser names it ("verbose").
QString parseError(const QCommandLineParser &parser, const QStringList &arguments)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        QStringList typed;
        for (const QString &name : unknown) {
            QString as = QStringLiteral("--") + name;
            for (const QString &argument : arguments) {
                const QString bare = argument.section(u'=', 0, 0);
                if (bare.startsWith(u'-') &&
                    bare.mid(bare.startsWith(QStringLiteral("--")) ? 2 : 1) == name) {
                    as = bare;
                    break;
                }
            }
            typed.append(QStringLiteral("'%1'").arg(as));
        }
        return (typed.size() == 1 ? QStringLiteral("unknown option ")
                                  : QStringLiteral("unknown options ")) +
               typed.join(QStringLiteral(", "));
    }
    QString text = parser.errorText();
    if (text.endsWith(u'.'))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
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
        stderrLine(prefix + parseError(parser, arguments) + seeHelp);
        return 2;
    }
    if (parser.isSet(help)) {
        printOut(helpOf(verb, options));
        return 0;
    }
    QStringList positional = parser.positionalArguments();
    for (QString &argument : positional)
        argument = negatives.value(argument, argument);
    try {
        checkArgumentCount(positional, verb.arguments, verb.minArguments, verb.maxArguments,
                           usageLine(verb));
        Output out(parser.isSet(json), stopper);
        Invocation invocation{QLatin1String(verb.name),
                              positional,
                              parser,
                              parseLanguage(parser.value(lang)),
                              out,
                              stopper,
                              services};
#ifdef KARVEX_SIMULATED_CARDS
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
    holdStandardDescriptors();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("karvex"));
    const QStringList arguments = QCoreApplication::arguments();
    // Errors are JSON from the first, also those about the command line itself.
    setJsonStandardError(arguments.contains(QStringLiteral("--json")) ||
                         arguments.contains(QStringLiteral("-json")));
#ifdef KARVEX_SIMULATED_CARDS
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
    if (const Verb *verb = findVerb(first)) {
        Stopper stopper;
        KarvexServices services;
        ScopedAppServices use(services);
        return runVerb(*verb, before + arguments.mid(at + 1), stopper, services);
    }
    stderrLine(QStringLiteral("karvex: unknown verb '%1': the verbs are %2 (karvex --help)")
                   .arg(first, verbNames()));
    return 2;
}
