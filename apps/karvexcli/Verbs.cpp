/*
 * Builds the table of verbs and holds what the verbs have in common. That covers lookup by name,
 * the list of names for error lines, the check of how many positional words were given, and the
 * options several verbs share. It also reads --seconds and the check flags from an Invocation.
 * allVerbs builds the table on first call and keeps it. findVerb and verbNames walk that one
 * table, so lookup, the help and the error lines use the same names in the same order. With the
 * simulated library, sharedBenchName gives the shared bench or throws.
 */
#include "Verbs.h"

#include "Values.h"

#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>
#endif

// A function-local static built once on first call. The pointers findVerb returns into it stay
// valid for the rest of the program.
const QList<Verb> &allVerbs()
{
    static const QList<Verb> all{listVerb(),  getVerb(),   setVerb(),      dirVerb(),
                                 watchVerb(), countVerb(), selftestVerb(),
#ifdef KARVEX_SIMULATED_CARDS
                                 probeVerb(), benchVerb(), playVerb(),
#endif
                                 serveVerb(), mqttVerb(),  webVerb()};
    return all;
}

// Exact, case-sensitive comparison; the first row with that name wins.
const Verb *findVerb(const QString &name)
{
    for (const Verb &verb : allVerbs())
        if (name == QLatin1String(verb.name))
            return &verb;
    return nullptr;
}

QString verbNames()
{
    QStringList names;
    for (const Verb &verb : allVerbs())
        names.append(QString::fromLatin1(verb.name));
    return names.join(QStringLiteral(", "));
}

// For a missing word, names is split on spaces and the word at the count given is named. With
// names "CARD VALUE" and one word given, the message is "VALUE is missing". Past the end of names,
// value() gives an empty word. For too many words, the first extra one, at index most, is quoted.
void checkArgumentCount(const QStringList &given, const char *names, int least, int most,
                        const QString &usage)
{
    if (given.size() < least)
        throw UsageError{
            QStringLiteral("%1 is missing: usage: %2")
                .arg(QString::fromLatin1(names).split(QLatin1Char(' ')).value(given.size()),
                     usage)};
    if (given.size() > most)
        throw UsageError{
            QStringLiteral("unexpected argument '%1': usage: %2").arg(given.at(most), usage)};
}

// The option name is passed so parseDurationMs can name it in its usage errors.
qint64 Invocation::durationMs(qint64 fallback) const
{
    const QString name = QStringLiteral("seconds");
    return options.isSet(name) ? parseDurationMs(options.value(name), name) : fallback;
}

// byDefault true reads --no-check and false reads --check. The option that is not read is never
// consulted.
bool Invocation::checks(bool byDefault) const
{
    return byDefault ? !options.isSet(QStringLiteral("no-check"))
                     : options.isSet(QStringLiteral("check"));
}

QCommandLineOption checkOption()
{
    return QCommandLineOption(QStringLiteral("check"),
                              QStringLiteral("Check the card on opening by driving all 24 lines "
                                             "high for a moment and reading them back. Default: "
                                             "open without driving any line."));
}

QCommandLineOption noCheckOption()
{
    return QCommandLineOption(QStringLiteral("no-check"),
                              QStringLiteral("Open the card without the opening check, which "
                                             "drives all 24 lines high for a moment; for lines "
                                             "that something outside holds low. Default: "
                                             "check."));
}

QCommandLineOption portOption()
{
    return QCommandLineOption(
        QStringLiteral("port"),
        QStringLiteral("Only port N (0, 1 or 2): lines 8N to 8N+7. Default: all 24 "
                       "lines."),
        QStringLiteral("N"));
}

// The help text is given per verb, because what the duration limits differs between verbs.
QCommandLineOption secondsOption(const QString &meaning)
{
    return QCommandLineOption(QStringLiteral("seconds"), meaning, QStringLiteral("S"));
}

#ifdef KARVEX_SIMULATED_CARDS
// Any name other than "private" is a shared bench and is returned as is. "private" means either
// that the user asked for it through KARVEX_BENCH, which is a usage error, or that the library
// fell back to it after refusing the shared bench's file, which is a Refusal.
QString sharedBenchName()
{
    const QString bench = QString::fromUtf8(QSimBenchName());
    if (bench != u"private")
        return bench;
    const QString asked = qEnvironmentVariable("KARVEX_BENCH");
    if (asked == u"private")
        throw UsageError{QStringLiteral("the bench is private to this program (KARVEX_BENCH=%1): "
                                        "no other program is seen there; name a shared bench")
                             .arg(asked)};
    // A shared bench was asked for, and the library refused its file (it said why, above).
    throw Refusal{QStringLiteral("the bench %1 cannot be used (see above); nothing was done")
                      .arg(asked.isEmpty() ? QStringLiteral("default") : asked)};
}
#endif
