// karvex: the cards from a shell, one verb a run, in the manner of the Linux GPIO tools.
#include "Arguments.h"
#include "Verbs.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#ifdef KARVEX_SIMULATED_BENCH
#include <karvex/qlib32sim.h>
#endif

using namespace karvex;

namespace {

const QList<Verb> &verbs()
{
    static const QList<Verb> all{listVerb(),  getVerb(),   setVerb(),      dirVerb(),
                                 watchVerb(), countVerb(), selftestVerb(), probeVerb(),
                                 benchVerb(), playVerb(),  serveVerb()};
    return all;
}

QString verbNames()
{
    QStringList names;
    for (const Verb &verb : verbs())
        names.append(QString::fromLatin1(verb.name));
    return names.join(QStringLiteral(", "));
}

void printOut(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Breaks a paragraph into lines of at most 79 characters, at blanks.
QString wrapped(const QString &paragraph)
{
    constexpr qsizetype kWidth = 79;
    QString out;
    qsizetype lineLength = 0;
    for (const QString &word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (lineLength > 0 && lineLength + 1 + word.size() > kWidth) {
            out += QLatin1Char('\n');
            lineLength = 0;
        } else if (lineLength > 0) {
            out += QLatin1Char(' ');
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
    }
    return out;
}

QString usageLine(const Verb &verb)
{
    QString line = QStringLiteral("karvex ") + QLatin1String(verb.name);
    if (verb.arguments[0] != '\0')
        line += QLatin1Char(' ') + QLatin1String(verb.arguments);
    return line + QStringLiteral(" [options]");
}

QString overview()
{
    QString text = QStringLiteral("Usage: karvex VERB [arguments] [options]\n"
                                  "The Karvex kit's 24-line USB I/O cards from a shell.\n\n"
                                  "Verbs:\n");
    for (const Verb &verb : verbs())
        text += QStringLiteral("  %1%2\n")
                    .arg(QLatin1String(verb.name), -10)
                    .arg(QLatin1String(verb.summary));
    text += QLatin1Char('\n') +
            wrapped(QStringLiteral(
                "Every verb takes --json (one JSON object per line), --lang en|de (the language of "
                "the card component's messages) and --help. Numbers are decimal or 0x and hex "
                "digits; cards are numbered 1 to 8, ports 0 to 2. Opening a card checks it by "
                "driving all 24 lines high for a moment and reading them back.")) +
            QLatin1Char('\n') +
            wrapped(QStringLiteral("Exit status: 0 done, 1 the card could not be opened or was "
                                   "refused, or the simulated bench went from under the program, "
                                   "2 a usage error.")) +
            QStringLiteral("\n\nExamples:\n  karvex list\n  karvex get 1\n  karvex set 1 0x55 "
                           "--seconds 10\n  karvex watch 1 --json\n\nkarvex VERB --help tells "
                           "more of each verb.\n");
    return text;
}

// The verb's help: our usage line and text, the options as the parser lists them, an example.
QString helpOf(const Verb &verb, const QCommandLineParser &parser)
{
    QString options = parser.helpText();
    const qsizetype at = options.indexOf(QStringLiteral("Options:"));
    options = at >= 0 ? options.mid(at) : QString();
    QString text = QStringLiteral("Usage: ") + usageLine(verb) + QLatin1Char('\n') +
                   QLatin1String(verb.summary) + QLatin1Char('\n');
    if (verb.description[0] != '\0')
        text += QLatin1Char('\n') + wrapped(QLatin1String(verb.description)) + QLatin1Char('\n');
    return text + QLatin1Char('\n') + options.trimmed() +
           QStringLiteral("\n\nExample:\n  %1\n").arg(QLatin1String(verb.example));
}

int runVerb(const Verb &verb, const QStringList &arguments, Stopper &stopper,
            KarvexServices &services)
{
    const QString prefix = QStringLiteral("karvex %1: ").arg(QLatin1String(verb.name));
    const QString seeHelp = QStringLiteral(" (karvex %1 --help)").arg(QLatin1String(verb.name));
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Print one JSON object per line."));
    const QCommandLineOption lang(QStringLiteral("lang"),
                                  QStringLiteral("Language of the card component's messages: en "
                                                 "(the default) or de."),
                                  QStringLiteral("en|de"), QStringLiteral("en"));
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
    if (first.isEmpty()) {
        stderrLine(QStringLiteral("karvex: no verb given: the verbs are %1 (karvex --help)")
                       .arg(verbNames()));
        return 2;
    }
    for (const Verb &verb : verbs()) {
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
