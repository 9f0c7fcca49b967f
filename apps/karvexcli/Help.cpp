/*
 * Builds every help text of karvex from one set of constant texts: the overview that lists all
 * verbs, the help of one verb, and a troff man page, so that --help and the manual say the same
 * things. Terminal text is laid out for the width of standard output by wrapped, table and
 * commandLines, and all three ask helpWidth again on each call. Man page text goes through roff,
 * which escapes it, and manOption, which turns each option into a tagged paragraph. The verbs come
 * from allVerbs(), and each one supplies its name, arguments, summary, description, example and
 * own options.
 */
#include "Help.h"

#include <QStringList>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// The first paragraph of both overview() and the man page's DESCRIPTION, so it is written once
// here.
const char kDescription[] = "The Karvex kit's 24-line USB I/O cards from a shell.";

const char kEveryVerb[] =
    "Every verb takes --json (one JSON object per line; errors too, on standard error), --lang "
    "en|de (the language of the card component's messages, default en) and --help; options go "
    "before or after the verb. Numbers are decimal or 0x and hex digits; cards are numbered 1 to "
    "8, ports 0 to 2, lines 0 to 23.";

// In a simulated build, adjacent literals add one more sentence at compile time; a build for real
// cards adds the sentence about list instead.
const char kDrivingLines[] =
    "Reading drives nothing: get and watch open a card without the opening check and leave its "
    "directions as they are (--check checks). set, dir, count, selftest, serve, mqtt and web "
    "drive lines, and check a card on opening by driving all 24 lines high for a moment and "
    "reading them back (--no-check opens without; serve, mqtt and web take --read-only, which "
    "drives nothing)."
#ifdef KARVEX_SIMULATED_CARDS
    " list, probe, bench and play open no card."
#else
    " list opens each card and closes it again at once, without the check."
#endif
    ;

// One exit code and its meaning. exitStatusSentence turns the table into one sentence for --help,
// and manPage turns each entry into a tagged paragraph.
struct ExitStatus
{
    int code;
    const char *meaning;
};
const ExitStatus kExitStatuses[] = {
    {0, "done, also when stopped by Ctrl+C or SIGTERM"},
    {1, "the card refused, or there was nothing to do it on: no card answers, a card could not "
        "be opened or was refused, a self-test failed"
#ifdef KARVEX_SIMULATED_CARDS
        ", the simulated bench went from under the program"
#endif
    },
    {2, "a usage error: the command line asks for something that cannot be done"},
};

struct Variable
{
    const char *name;
    const char *meaning;
};
#ifdef KARVEX_SIMULATED_CARDS
// Where the simulated card library keeps a bench (simbench's benchFolder): when that rule changes,
// this is the one text to change with it.
const Variable kEnvironment[] = {
    {"KARVEX_BENCH",
     "The simulated bench to work on: 1 to 64 of A-Z a-z 0-9 . _ -, by default \"default\". "
     "Every program on one bench shares its eight card places, as programs share the cards on a "
     "desk; \"private\" keeps a bench inside the program, seen by no other (karvex probe and "
     "karvex bench refuse it)."},
    {"XDG_RUNTIME_DIR",
     "The folder of the bench file: a bench NAME lives in $XDG_RUNTIME_DIR/karvex-bench-NAME. "
     "When XDG_RUNTIME_DIR is unset or not an absolute path, in the folder "
     "/dev/shm/karvex-runtime-UID (UID: the user's number), which is made private to the user "
     "and refused when it is not. The file outlives the programs; karvex bench reset starts it "
     "over. Do not delete it while programs use it."},
};
#endif

// Printed one per line by commandLines in overview(), and as a single .EX block in the man page.
const char *const kExamples[] = {"karvex list",
                                 "karvex get 1",
                                 "karvex get 1 0 4",
                                 "karvex set 1 5=0 --seconds 10",
                                 "karvex watch 1 --lines 4 --edges falling",
                                 "karvex --json watch 1"};

// The width help is written for: the terminal's, or 80 when standard output is no terminal.
int helpWidth()
{
#ifdef Q_OS_UNIX
    // Zero-initialised, so a failed ioctl or a reported width of 0 columns falls through to 80.
    winsize size{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

// Breaks a paragraph into lines that end before the last column, at blanks; lines after the
// first are indented. A word longer than a line stands on a line of its own.
QString wrapped(const QString &paragraph, qsizetype indent = 0, qsizetype firstLength = -1)
{
    // One less than the terminal's width, so that text never reaches the last column. The floor
    // keeps at least 20 characters after the indent: with 80 columns and indent 0 the width is 79,
    // and with 10 columns and indent 4 it is 24.
    const qsizetype width = qMax(qsizetype(helpWidth()) - 1, indent + 20);
    // Without a first line's length, every line is indented, the first too.
    QString out = firstLength < 0 ? QString(indent, QLatin1Char(' ')) : QString();
    // A caller that has already written part of the first line passes its length as firstLength.
    // table passes the column, so the first line is counted from there, and no indent is added
    // before it.
    qsizetype lineLength = firstLength < 0 ? indent : firstLength;
    // False until a word is on the current line. Because of it the first word of a line never
    // forces a break, so a word wider than the line takes a line of its own instead of leaving an
    // empty one.
    bool lineStarted = false;
    // Only blanks split words: a run of blanks collapses to one, and a line feed inside the
    // paragraph stays inside its word.
    for (const QString &word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // A break before a word that, with its blank, would pass the width. For example, at width
        // 79 with 75 characters already on the line, a 7-letter word gives 75 + 1 + 7 = 83, so it
        // starts the next line at the indent.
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
    // The text column is two blanks, the longest name and two more blanks, capped at a third of
    // the terminal's width. A longest name of 10 characters gives 14, but on a 30-column terminal
    // the cap makes it 10.
    const qsizetype column = qMin(2 + names + 2, qsizetype(helpWidth()) / 3);
    QString out;
    for (const auto &[name, text] : rows) {
        QString line = QStringLiteral("  ") + name;
        // A name that would leave fewer than two blanks before the column puts its text on the
        // next line, indented to the column.
        if (line.size() + 2 > column)
            line += QLatin1Char('\n') + QString(column, QLatin1Char(' '));
        else
            line = line.leftJustified(column);
        // The indent and the first line's length are both the column, so the text starts right
        // after the padded name and its continued lines line up under it.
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
        // The default is added only when the description does not already mention one. The lang
        // option says "(the default)", so it gets no " Default: en.". Several defaults are joined
        // with commas.
        if (!option.defaultValues().isEmpty() && !text.contains(QStringLiteral("default")) &&
            !text.contains(QStringLiteral("Default")))
            text += QStringLiteral(" Default: %1.").arg(option.defaultValues().join(u','));
        rows.append({name, text});
    }
    return QStringLiteral("Options:\n") + table(rows);
}

// A command as the shell takes it, indented, continued with backslashes on a narrow terminal.
QString commandLines(const QString &command)
{
    const qsizetype width = qMax(qsizetype(helpWidth()) - 1, qsizetype(24));
    QString out = QStringLiteral("  ");
    qsizetype lineLength = 2;
    for (const QString &word : command.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The extra 2 leaves room for the " \" that ends a continued line. The test lineLength > 2
        // keeps the first word on the first line, however long it is.
        if (lineLength > 2 && lineLength + 1 + word.size() + 2 > width) {
            // Continued lines are indented four blanks, two deeper than the command itself.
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

QString exitStatusSentence()
{
    QStringList parts;
    for (const ExitStatus &status : kExitStatuses)
        parts.append(QStringLiteral("%1 %2").arg(status.code).arg(QLatin1String(status.meaning)));
    return QStringLiteral("Exit status: ") + parts.join(QStringLiteral(", ")) + QLatin1Char('.');
}

// Text as troff shows it as it is: backslashes, dashes (so that options can be copied), a
// control character at the start of a line, and whatever is not ASCII.
QString roff(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        // Each backslash becomes \e, so that troff prints it instead of reading it as an escape.
        // Dashes become \-, so that an option copied from the page keeps the ASCII hyphen-minus.
        // Anything above 0x7E becomes \[uXXXX] with four uppercase hex digits, for example é
        // becomes \[u00E9].
        if (c == u'\\')
            out += QStringLiteral("\\e");
        else if (c == u'-')
            out += QStringLiteral("\\-");
        else if (c.unicode() > 0x7E)
            out += QStringLiteral("\\[u%1]").arg(
                QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0'));
        else
            out += c;
    }
    // A line that starts with . or ' would be read by troff as a request, so the zero-width \&
    // goes in front of it. This is done after the escaping, so the added backslash is not escaped
    // again.
    QStringList lines = out.split(QLatin1Char('\n'));
    for (QString &line : lines)
        if (line.startsWith(u'.') || line.startsWith(u'\''))
            line.prepend(QStringLiteral("\\&"));
    return lines.join(QLatin1Char('\n'));
}

// An option as a tagged paragraph: the names in bold, the value's name in italics, then what it
// does, with its default as --help shows it.
QString manOption(const QCommandLineOption &option)
{
    QStringList names;
    for (const QString &name : option.names())
        names.append(
            QStringLiteral("\\fB%1\\fR")
                .arg(roff((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name)));
    QString tag = names.join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        tag += QStringLiteral(" \\fI%1\\fR").arg(roff(option.valueName()));
    QString text = option.description();
    // Unlike optionsHelp, the man page adds any default whether or not the description already
    // mentions one, and joins several defaults with blanks.
    if (!option.defaultValues().isEmpty())
        text += QStringLiteral(" [default: %1]").arg(option.defaultValues().join(u' '));
    return QStringLiteral(".TP\n") + tag + QLatin1Char('\n') + roff(text) + QLatin1Char('\n');
}

QString manExample(const QString &command)
{
    // .RS and .RE indent the example, and .EX and .EE keep its lines exactly as written.
    return QStringLiteral(".PP\n.RS\n.EX\n") + roff(command) + QStringLiteral("\n.EE\n.RE\n");
}

} // namespace

CommonOptions commonOptions()
{
    // The lang option takes a value named en|de and defaults to en; json and help take no value.
    return {QCommandLineOption(QStringLiteral("json"),
                               QStringLiteral("Print one JSON object per line; errors too, on "
                                              "standard error.")),
            QCommandLineOption(QStringLiteral("lang"),
                               QStringLiteral("Language of the card component's messages: en "
                                              "(the default) or de."),
                               QStringLiteral("en|de"), QStringLiteral("en")),
            QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                               QStringLiteral("Show this help."))};
}

QString versionLine()
{
    // KARVEX_VERSION has to be a string literal, because it is joined to the text at compile time.
    return QStringLiteral("karvex " KARVEX_VERSION "\n");
}

QString overview()
{
    // The sections come in this order: usage, description, the verb table, the texts that hold for
    // every verb, the exit status, the environment (only in a simulated build), the examples and a
    // closing hint.
    QString text = QStringLiteral("Usage: karvex [options] VERB [arguments] [options]\n") +
                   wrapped(QLatin1String(kDescription)) + QStringLiteral("\n\nVerbs:\n");
    QList<std::pair<QString, QString>> rows;
    for (const Verb &verb : allVerbs())
        rows.append({QLatin1String(verb.name), QLatin1String(verb.summary)});
    text += table(rows);
    text += QLatin1Char('\n') + wrapped(QLatin1String(kEveryVerb)) + QStringLiteral("\n\n") +
            wrapped(QLatin1String(kDrivingLines)) + QStringLiteral("\n\n") +
            wrapped(exitStatusSentence()) + QLatin1Char('\n');
#ifdef KARVEX_SIMULATED_CARDS
    text += QStringLiteral("\nEnvironment:\n");
    for (const Variable &variable : kEnvironment)
        text += QStringLiteral("  ") + QLatin1String(variable.name) + QLatin1Char('\n') +
                wrapped(QLatin1String(variable.meaning), 4) + QLatin1Char('\n');
#endif
    text += QStringLiteral("\nExamples:\n");
    for (const char *example : kExamples)
        text += commandLines(QLatin1String(example)) + QLatin1Char('\n');
    return text + QLatin1Char('\n') +
           wrapped(QStringLiteral("karvex VERB --help tells more of each verb; karvex --version "
                                  "prints the version.")) +
           QLatin1Char('\n');
}

QString usageLine(const Verb &verb)
{
    QString line = QStringLiteral("karvex ") + QLatin1String(verb.name);
    // A verb without arguments gets no extra blank, for example "karvex list [options]".
    if (verb.arguments[0] != '\0')
        line += QLatin1Char(' ') + QLatin1String(verb.arguments);
    return line + QStringLiteral(" [options]");
}

QString helpOf(const Verb &verb, const QList<QCommandLineOption> &options)
{
    QString text = QStringLiteral("Usage: ") + usageLine(verb) + QLatin1Char('\n') +
                   wrapped(QLatin1String(verb.summary)) + QLatin1Char('\n');
    // The description paragraph appears only when the verb has one.
    if (verb.description[0] != '\0')
        text += QLatin1Char('\n') + wrapped(QLatin1String(verb.description)) + QLatin1Char('\n');
    return text + QLatin1Char('\n') + optionsHelp(options) + QStringLiteral("\nExample:\n") +
           commandLines(QLatin1String(verb.example)) + QLatin1Char('\n');
}

QString manPage()
{
    QString page =
        QStringLiteral(".TH KARVEX 1 \"\" \"Karvex " KARVEX_VERSION "\" \"User Commands\"\n"
                       ".nh\n"
                       ".ad l\n"
                       ".SH NAME\n"
                       "karvex \\- drive 24\\-line USB digital I/O cards from "
                       "a shell\n"
                       ".SH SYNOPSIS\n"
                       ".B karvex\n"
                       ".I VERB\n"
                       "[\\fIarguments\\fR] [\\fIoptions\\fR]\n"
                       ".br\n"
                       ".B karvex \\-\\-help\n"
                       ".br\n"
                       ".B karvex \\-\\-version\n"
                       ".SH DESCRIPTION\n");
    // The description and the every-verb text share one paragraph, and the text about driving
    // lines starts a new one.
    page += roff(QLatin1String(kDescription)) + QLatin1Char(' ') + roff(QLatin1String(kEveryVerb)) +
            QLatin1Char('\n') + QStringLiteral(".PP\n") + roff(QLatin1String(kDrivingLines)) +
            QLatin1Char('\n');
    page += QStringLiteral(".PP\n") +
            roff(QStringLiteral("One verb a run. karvex VERB --help prints the help of one verb; "
                                "karvex --help lists the verbs; karvex --version prints the "
                                "version.")) +
            QLatin1Char('\n');

    page += QStringLiteral(".SH VERBS\n");
    for (const Verb &verb : allVerbs()) {
        page += QStringLiteral(".SS \"") + roff(usageLine(verb)) + QStringLiteral("\"\n") +
                roff(QLatin1String(verb.summary)) + QLatin1Char('\n');
        if (verb.description[0] != '\0')
            page +=
                QStringLiteral(".PP\n") + roff(QLatin1String(verb.description)) + QLatin1Char('\n');
        // Only the verb's own options go here; the options common to every verb appear once, in
        // the OPTIONS section.
        for (const QCommandLineOption &option : verb.options)
            page += manOption(option);
        page += QStringLiteral(".PP\nExample:\n") + manExample(QLatin1String(verb.example));
    }

    const CommonOptions common = commonOptions();
    // The two options that are taken only before a verb are built here just for the man page text;
    // nothing parses them through these objects.
    page += QStringLiteral(".SH OPTIONS\nEvery verb takes these besides its own, before or after "
                           "the verb:\n") +
            manOption(common.json) + manOption(common.lang) + manOption(common.help) +
            QStringLiteral(".PP\nBefore any verb:\n") +
            manOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("List the verbs."))) +
            manOption(QCommandLineOption(QStringLiteral("version"),
                                         QStringLiteral("Print the version.")));

    // Quoted, because the heading has a blank in it.
    page += QStringLiteral(".SH \"EXIT STATUS\"\n");
    for (const ExitStatus &status : kExitStatuses)
        page += QStringLiteral(".TP\n.B %1\n").arg(status.code) +
                roff(QString::fromLatin1(status.meaning)) + QLatin1Char('\n');

#ifdef KARVEX_SIMULATED_CARDS
    page += QStringLiteral(".SH ENVIRONMENT\n");
    for (const Variable &variable : kEnvironment)
        page += QStringLiteral(".TP\n.B ") + roff(QLatin1String(variable.name)) +
                QLatin1Char('\n') + roff(QLatin1String(variable.meaning)) + QLatin1Char('\n');
#endif

    QStringList examples;
    for (const char *example : kExamples)
        examples.append(QLatin1String(example));
    // All the examples go in one .EX block, one command to a line; roff escapes their dashes.
    page += QStringLiteral(".SH EXAMPLES\n") + manExample(examples.join(QLatin1Char('\n')));

    page += QStringLiteral(".SH \"SEE ALSO\"\n"
                           ".BR karvextest (1),\n"
                           ".BR karvexdemo1 (1),\n"
                           ".BR karvexdemo2 (1),\n"
                           ".BR karvexpanel (1)\n");
    return page;
}
