// karvex: the cards from a shell, one verb a run, in the manner of the Linux GPIO tools.
#include "Arguments.h"
#include "Verbs.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>
#include <cstdio>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#ifdef KARVEX_SIMULATED_BENCH
#include <karvex/qlib32sim.h>
#endif

using namespace karvex;

namespace {

const QList<Verb> &verbs()
{
    static const QList<Verb> all{listVerb(),  getVerb(),   setVerb(),      dirVerb(),
                                 watchVerb(), countVerb(), selftestVerb(), probeVerb(),
                                 benchVerb(), serveVerb()};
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

// The width help is written for: the terminal's, or 80 when standard output is no terminal.
int helpWidth()
{
#ifdef Q_OS_UNIX
    winsize size{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

// Breaks a paragraph into lines that end before the last column, at blanks; lines after the
// first are indented. A word longer than a line stands on a line of its own.
QString wrapped(const QString &paragraph, qsizetype indent = 0, qsizetype firstLength = 0)
{
    const qsizetype width = qMax(qsizetype(helpWidth()) - 1, indent + 20);
    QString out;
    qsizetype lineLength = firstLength;
    bool lineStarted = firstLength > indent;
    for (const QString &word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (lineStarted && lineLength + 1 + word.size() > width) {
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            lineLength = indent;
            lineStarted = false;
        } else if (lineStarted) {
            out += QLatin1Char(' ');
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
        lineStarted = true;
    }
    return out;
}

// Rows of a name and its text, the texts in one column where the width leaves room for them.
QString table(const QList<std::pair<QString, QString>> &rows)
{
    qsizetype names = 0;
    for (const auto &row : rows)
        names = qMax(names, row.first.size());
    const qsizetype column = qMin(2 + names + 2, qsizetype(helpWidth()) / 3);
    QString out;
    for (const auto &[name, text] : rows) {
        QString line = QStringLiteral("  ") + name;
        if (line.size() + 2 > column)
            line += QLatin1Char('\n') + QString(column, QLatin1Char(' '));
        else
            line = line.leftJustified(column);
        out += line + wrapped(text, column, column) + QLatin1Char('\n');
    }
    return out;
}

QString optionsHelp(const QList<QCommandLineOption> &options)
{
    QList<std::pair<QString, QString>> rows;
    for (const QCommandLineOption &option : options) {
        QStringList names;
        for (const QString &name : option.names())
            names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
        QString name = names.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            name += QStringLiteral(" <%1>").arg(option.valueName());
        QString text = option.description();
        if (!option.defaultValues().isEmpty() && !text.contains(QStringLiteral("default")) &&
            !text.contains(QStringLiteral("Default")))
            text += QStringLiteral(" Default: %1.").arg(option.defaultValues().join(u','));
        rows.append({name, text});
    }
    return QStringLiteral("Options:\n") + table(rows);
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
    QString text = QStringLiteral("Usage: karvex [options] VERB [arguments] [options]\n") +
                   wrapped(QStringLiteral("The Karvex kit's 24-line USB I/O cards from a shell.")) +
                   QStringLiteral("\n\nVerbs:\n");
    QList<std::pair<QString, QString>> rows;
    for (const Verb &verb : verbs())
        rows.append({QLatin1String(verb.name), QLatin1String(verb.summary)});
    text += table(rows);
    text += QLatin1Char('\n') +
            wrapped(QStringLiteral(
                "Every verb takes --json (one JSON object per line; errors too, on standard "
                "error), --lang en|de (the language of the card component's messages, default "
                "en) and --help; options go before or after the verb. Numbers are decimal or 0x "
                "and hex digits; cards are numbered 1 to 8, ports 0 to 2, lines 0 to 23.")) +
            QStringLiteral("\n\n") +
            wrapped(QStringLiteral(
                "Reading drives nothing: get and watch open a card without the opening check, "
                "and leave its directions as they are (--check checks). set, dir, count, "
                "selftest and serve drive lines, and check a card on opening by driving all 24 "
                "lines high for a moment and reading them back (--no-check opens without; serve "
                "--read-only drives nothing). list, probe and bench open no card.")) +
            QStringLiteral("\n\n") +
            wrapped(QStringLiteral("Exit status: 0 done, 1 the card could not be opened or was "
                                   "refused, or the simulated bench went from under the program, "
                                   "2 a usage error.")) +
            QStringLiteral("\n\nExamples:\n  karvex list\n  karvex get 1\n  karvex get 1 0 4\n  "
                           "karvex set 1 5=0 --seconds 10\n  karvex watch 1 --lines 4 --edges "
                           "falling\n  karvex --json watch 1\n\n") +
            wrapped(QStringLiteral("karvex VERB --help tells more of each verb.")) +
            QLatin1Char('\n');
    return text;
}

// A command as the shell takes it, indented, continued with backslashes on a narrow terminal.
QString commandLines(const QString &command)
{
    const qsizetype width = qMax(qsizetype(helpWidth()) - 1, qsizetype(24));
    QString out = QStringLiteral("  ");
    qsizetype lineLength = 2;
    for (const QString &word : command.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (lineLength > 2 && lineLength + 1 + word.size() + 2 > width) {
            out += QStringLiteral(" \\\n    ");
            lineLength = 4;
        } else if (lineLength > 2) {
            out += QLatin1Char(' ');
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
    }
    return out;
}

// The verb's help: our usage line and text, its options, an example.
QString helpOf(const Verb &verb, const QList<QCommandLineOption> &options)
{
    QString text = QStringLiteral("Usage: ") + usageLine(verb) + QLatin1Char('\n') +
                   wrapped(QLatin1String(verb.summary)) + QLatin1Char('\n');
    if (verb.description[0] != '\0')
        text += QLatin1Char('\n') + wrapped(QLatin1String(verb.description)) + QLatin1Char('\n');
    return text + QLatin1Char('\n') + optionsHelp(options) + QStringLiteral("\nExample:\n") +
           commandLines(QLatin1String(verb.example)) + QLatin1Char('\n');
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
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Print one JSON object per line, errors too."));
    const QCommandLineOption lang(QStringLiteral("lang"),
                                  QStringLiteral("Language of the card component's messages: en "
                                                 "(the default) or de."),
                                  QStringLiteral("en|de"), QStringLiteral("en"));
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

    // Options may come before the verb: the verb is the first argument that is neither an
    // option nor an option's value.
    QList<QCommandLineOption> valued{
        QCommandLineOption(QStringLiteral("lang"), QString(), QStringLiteral("en|de"))};
    for (const Verb &verb : verbs())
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
        return runVerb(verb, before + arguments.mid(at + 1), stopper, services);
    }
    stderrLine(QStringLiteral("karvex: unknown verb '%1': the verbs are %2 (karvex --help)")
                   .arg(first, verbNames()));
    return 2;
}
