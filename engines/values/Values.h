// How the verbs of `karvex` read their command line: numbers in 0x hex or decimal, card and port
// numbers, directions and durations. Every mistake becomes a UsageError carrying the one line
// that tells the user what was wrong and what is allowed.
#pragma once

#include <karvex/Karvex.h>

#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

// The command line is wrong: status 2.
struct UsageError
{
    QString message;
};
// What the command line asks for cannot be done here (the bench or a card refused it): status 1.
struct Refusal
{
    QString message;
};

// A whole number written as 0x and hex digits, or as decimal digits (a leading 0 is no octal);
// nothing else, not even a sign or a blank. Empty when it is no such number or past 64 bits.
std::optional<quint64> parseNumber(QStringView text);

// Each throws UsageError naming the argument (what), the text given and the allowed range.
int parseCard(const QString &text);
int parsePort(const QString &text);
int parseLine(const QString &text);
// The lines an option names, as parseLines takes them, from every time it was given: the lines'
// bits. Naming no line at all is an error.
quint32 parseLineList(const QStringList &values, const QString &what);
quint32 parseValue(const QString &text, quint32 maximum, const QString &what);
// A count or an interval: a whole number from minimum to maximum.
quint64 parseWhole(const QString &text, const QString &what, quint64 minimum, quint64 maximum);
// A duration given in seconds, as a decimal number of 0 or more, fractions allowed ("0.5");
// returned in milliseconds.
qint64 parseDurationMs(const QString &text, const QString &what);
TKarvex::TQUSBcommand parseDirection(const QString &text);
TKarvex::TQUSBLanguage parseLanguage(const QString &text);

// Lines as a command line names them: numbers and ranges ("0,3,8-15"), all, none, or a mask as
// 0x and hex digits. Throws UsageError naming the argument (what).
quint32 parseLines(const QString &text, const QString &what);
// The lines set in a mask, as parseLines takes them back: "0,3,8-15", or "none".
QString lineList(quint32 lines);

// LINE=V words: which lines (bits) and the levels they are to take (bits of the lines set to 1).
struct LineLevels
{
    quint32 lines = 0;
    quint32 levels = 0;

    static LineLevels parse(const QStringList &words);
};

// 0x and six hex digits for the 24 lines, or 0x and two for one port's byte.
QString hexLines(quint32 lines);
QString hexByte(quint32 byte);
QString directionWord(TKarvex::TQUSBcommand command);

// One port's direction through its property (USBPort0CMD to USBPort2CMD).
TKarvex::TQUSBcommand portCommand(const TKarvex &karvex, int port);
void setPortCommand(TKarvex &karvex, int port, TKarvex::TQUSBcommand command);

// Directions as a command line gives them: one for all ports (or the one port chosen), or three,
// for ports 0, 1 and 2.
struct DirectionRequest
{
    QList<TKarvex::TQUSBcommand> commands; // empty: leave the directions as they are
    int port = -1;                         // with one command: that port only, -1: all ports

    static DirectionRequest parse(const QStringList &words, int port);
    // Sends the directions through the component's properties, as a window's radio group would.
    void apply(TKarvex &karvex) const;
};
