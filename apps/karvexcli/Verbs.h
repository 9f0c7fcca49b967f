// The verbs of `karvex`: what each takes on its command line, its help, and its run. A run first
// reads and checks all of its arguments (a mistake throws UsageError) and only then touches a
// card, so that nothing reaches a card after a usage error.
#pragma once

#include "Console.h"
#include <karvex/Karvex.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QStringList>

// One run of a verb: what the command line asked for, and the program's shared pieces.
struct Invocation
{
    QString verb;
    QStringList arguments; // the positional ones, after the verb
    const QCommandLineParser &options;
    TKarvex::TQUSBLanguage language;
    Output &out;
    Stopper &stopper;
    KarvexServices &services;

    // "karvex get: ", before every line this run writes to standard error.
    QString prefix() const { return QStringLiteral("karvex %1: ").arg(verb); }
    // Milliseconds from --seconds, or fallback when it is not given.
    qint64 durationMs(qint64 fallback) const;
    // Whether to open cards with the opening check: a verb that drives lines checks unless told
    // --no-check, one that only reads checks only when told --check.
    bool checks(bool byDefault) const;
};

// A row of the table of verbs, written with its fields named ({.name = "get", ...}).
struct Verb
{
    const char *name;
    const char *arguments = ""; // as the usage line shows them, e.g. "CARD VALUE"
    int minArguments = 0;
    int maxArguments = 0;
    const char *summary = "";     // what it does, for the list of verbs and the help
    const char *description = ""; // more for its --help; may be empty
    const char *example = "";
    QList<QCommandLineOption> options = {};
    int (*run)(Invocation &) = nullptr;
};

// Every verb this build has, in the order the help lists them. The verbs that act on the
// simulated bench (probe, bench, play) are built only where the simulator is the card library.
const QList<Verb> &allVerbs();
// The verb of that name, nullptr when there is none.
const Verb *findVerb(const QString &name);
// "list, get, set, ...": for the line that names the verbs after a mistake.
QString verbNames();

// Throws UsageError when a verb, or a bench action, is given fewer or more positional words than
// it takes: "CARD is missing: usage: karvex get CARD [LINE...] [options]" or "unexpected argument
// 'x': usage: ...". names are the words as the usage line shows them.
void checkArgumentCount(const QStringList &given, const char *names, int least, int most,
                        const QString &usage);

// The options several verbs share.
QCommandLineOption portOption();
QCommandLineOption secondsOption(const QString &meaning);
QCommandLineOption checkOption();
QCommandLineOption noCheckOption();

#ifdef KARVEX_SIMULATED_CARDS
// The name of the bench in use, which other programs share. Throws UsageError when the program
// was told to keep a private one, Refusal when the shared bench's file was refused.
QString sharedBenchName();
#endif

Verb listVerb();
Verb getVerb();
Verb setVerb();
Verb dirVerb();
Verb watchVerb();
Verb countVerb();
Verb selftestVerb();
Verb serveVerb();
Verb mqttVerb();
Verb webVerb();
#ifdef KARVEX_SIMULATED_CARDS
Verb probeVerb();
Verb benchVerb();
Verb playVerb();
#endif
