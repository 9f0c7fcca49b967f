// What `karvex` tells of itself: its verbs, the options every verb takes, the help of each verb,
// the exit statuses and the environment. Both --help and the manual page karvex(1) are made from
// these, so that the manual says what the program does.
#pragma once

#include "Verbs.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

// The options every verb takes after its own.
struct CommonOptions
{
    QCommandLineOption json;
    QCommandLineOption lang;
    QCommandLineOption help;
};
CommonOptions commonOptions();

// "karvex 1.0.0": the kit's version, for --version.
QString versionLine();
// karvex --help.
QString overview();
// "karvex get CARD [options]"
QString usageLine(const Verb &verb);
// karvex VERB --help: the usage line and text, the options with their defaults, an example;
// wrapped to the terminal's width (80 columns when standard output is no terminal).
QString helpOf(const Verb &verb, const QList<QCommandLineOption> &options);
// The manual page karvex(1), in the man macros of troff.
QString manPage();
