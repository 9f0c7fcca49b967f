/*
 * Turns command-line words into card, port and line numbers, masks, values, durations and port
 * directions, and turns masks back into text. Every numeric reader goes through parseNumber, which
 * takes 0x hex or plain decimal and gives nothing on any other character or on overflow past 64
 * bits. Each caller then checks its own range and throws UsageError with a line naming the
 * argument and what is allowed. Line sets are 24-bit masks, one bit per line, shared by
 * parseLines, lineList, LineLevels and hexLines. A DirectionRequest is parsed first and applied to
 * the component later.
 */
#include "Values.h"

#include <limits>

namespace {

// The largest value parseNumber can hold; the overflow check is made against it.
constexpr quint64 kMax = std::numeric_limits<quint64>::max();

// The value of one hex digit in either case, or -1; decimal callers refuse results above 9
// themselves.
int hexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// Quotes so that an empty or blank argument still shows in the message.
QString quoted(const QString &text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// Written as a number, but one below 0 or past 64 bits: it does not fit, as a large one does.
bool isNumberOutOfRange(QStringView text)
{
    // A single leading minus is set aside, so that "-5" is told apart from text that is no number
    // at all.
    const bool negative = text.startsWith(u'-');
    if (negative)
        text = text.mid(1);
    // The prefix counts only with a digit after it, so "0x" alone is read as decimal digits and
    // fails on the x.
    const bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
    const QStringView digits = hex ? text.mid(2) : text;
    if (digits.isEmpty())
        return false;
    for (const QChar c : digits) {
        const int digit = hexDigit(c);
        // Any non-digit means the text is no number at all, and it is reported as such rather than
        // as out of range.
        if (digit < 0 || (!hex && digit > 9))
            return false;
    }
    // The digits are well formed here: a negative number never fits, and an unsigned one is out of
    // range only when parseNumber overflows, as with twenty decimal 9s.
    return negative || !parseNumber(text);
}

} // namespace

std::optional<quint64> parseNumber(QStringView text)
{
    quint64 base = 10;
    // As in isNumberOutOfRange, "0x" with nothing after it stays decimal and is refused on the x.
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text = text.mid(2);
    }
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : text) {
        const int digit = hexDigit(c);
        // A digit valid in hex but not in the base, such as 'a' in decimal, refuses the whole
        // text.
        if (digit < 0 || quint64(digit) >= base)
            return std::nullopt;
        // Keeps value * base + digit within kMax. In decimal, with value 1844674407370955161 and
        // digit 6, the bound (kMax - 6) / 10 is 1844674407370955160, so the text is refused; with
        // digit 5 the bound equals the value and the result is exactly kMax.
        if (value > (kMax - quint64(digit)) / base)
            return std::nullopt;
        value = value * base + quint64(digit);
    }
    return value;
}

int parseCard(const QString &text)
{
    const std::optional<quint64> n = parseNumber(text);
    // Cards are counted from 1, so 0 is refused as well as anything above CardCount.
    if (!n || *n < 1 || *n > quint64(TKarvex::CardCount))
        throw UsageError{QStringLiteral("card %1 is not a card number: cards are numbered 1 to 8")
                             .arg(quoted(text))};
    return int(*n);
}

int parsePort(const QString &text)
{
    const std::optional<quint64> n = parseNumber(text);
    // Ports are counted from 0, so PortCount itself is already out of range.
    if (!n || *n >= quint64(TKarvex::PortCount))
        throw UsageError{
            QStringLiteral("port %1 is not a port number: ports are 0, 1 and 2").arg(quoted(text))};
    return int(*n);
}

int parseLine(const QString &text)
{
    const std::optional<quint64> n = parseNumber(text);
    // Lines are counted from 0, so kLinesPerCard itself is already out of range.
    if (!n || *n >= quint64(karvex::kLinesPerCard))
        throw UsageError{QStringLiteral("line %1 is not a line number: lines are numbered 0 to 23")
                             .arg(quoted(text))};
    return int(*n);
}

// Each time the option was given is parsed on its own and the masks are ORed: "0-3" and "8" give
// 0x10F. A value that names no line, "none" included, is refused even when others name some.
quint32 parseLineList(const QStringList &values, const QString &what)
{
    quint32 lines = 0;
    for (const QString &value : values) {
        const quint32 named = parseLines(value, what);
        if (named == 0)
            throw UsageError{QStringLiteral("%1 %2 names no line: give line numbers 0 to 23 and "
                                            "ranges, such as 0,5 or 8-15")
                                 .arg(what, quoted(value))};
        lines |= named;
    }
    return lines;
}

LineLevels LineLevels::parse(const QStringList &words)
{
    LineLevels out;
    for (const QString &word : words) {
        // Splits at the first '=', so in "5=1=0" the level is "1=0" and is refused.
        const qsizetype at = word.indexOf(QLatin1Char('='));
        if (at < 0)
            throw UsageError{QStringLiteral("%1 is not LINE=LEVEL: give each line as its number, "
                                            "= and 0 or 1, such as 5=0")
                                 .arg(quoted(word))};
        const int line = parseLine(word.left(at));
        const QString level = word.mid(at + 1);
        // The level must be exactly "0" or "1": "01" or " 1" is refused.
        if (level != u"0" && level != u"1")
            throw UsageError{QStringLiteral("level %1 for line %2 is not a level: give 0 or 1")
                                 .arg(quoted(level))
                                 .arg(line)};
        // The line is already checked to be below kLinesPerCard, so the shift stays inside 32
        // bits.
        const quint32 bit = 1u << line;
        // A line given twice is refused even when both levels agree.
        if (out.lines & bit)
            throw UsageError{QStringLiteral("line %1 is given twice").arg(line)};
        out.lines |= bit;
        if (level == u"1")
            out.levels |= bit;
    }
    return out;
}

// Tells apart text that is no number from a number that does not fit, each with its own message.
quint32 parseValue(const QString &text, quint32 maximum, const QString &what)
{
    const std::optional<quint64> n = parseNumber(text);
    // With maximum 255 this reads "0 to 255 (0xff)".
    const QString range = QStringLiteral("0 to %1 (0x%2)").arg(maximum).arg(maximum, 0, 16);
    // A well-formed number that parseNumber could not hold, or a negative one, skips this and
    // fails the next check as not fitting.
    if (!n && !isNumberOutOfRange(text))
        throw UsageError{QStringLiteral("%1 %2 is not a number: give 0x and hex digits or decimal "
                                        "digits, %3")
                             .arg(what, quoted(text), range)};
    // With maximum 255, "0x100" is 256 and does not fit.
    if (!n || *n > maximum)
        throw UsageError{
            QStringLiteral("%1 %2 does not fit: allowed is %3").arg(what, quoted(text), range)};
    return quint32(*n);
}

quint64 parseWhole(const QString &text, const QString &what, quint64 minimum, quint64 maximum)
{
    const std::optional<quint64> n = parseNumber(text);
    // Both bounds are inclusive; a minimum of 1 lets a caller refuse 0.
    if (!n || *n < minimum || *n > maximum)
        throw UsageError{QStringLiteral("%1 %2 is not allowed: give a whole number from %3 to %4")
                             .arg(what, quoted(text))
                             .arg(minimum)
                             .arg(maximum)};
    return *n;
}

qint64 parseDurationMs(const QString &text, const QString &what)
{
    // Digits with at most one point, so that no sign, exponent, blank, "inf" or "nan" slips by.
    int points = 0;
    int digits = 0;
    for (const QChar c : text) {
        if (c == u'.') {
            ++points;
        } else if (c >= u'0' && c <= u'9') {
            ++digits;
        } else {
            // Clearing digits makes any other character, wherever it stands, fail the check below.
            digits = 0;
            break;
        }
    }
    bool ok = digits > 0 && points <= 1;
    const double seconds = ok ? text.toDouble(&ok) : 0.0;
    constexpr double kLongest = 1e6; // eleven days and a half: past any sensible run
    if (!ok || seconds > kLongest)
        throw UsageError{QStringLiteral("%1 %2 is not a duration: give seconds as a number from "
                                        "0 to 1000000, such as 2 or 0.5")
                             .arg(what, quoted(text))};
    // Rounds to the nearest millisecond: 2.5 s gives 2500 and 0.0004 s gives 0.
    return qint64(seconds * 1000.0 + 0.5);
}

quint32 parseLines(const QString &text, const QString &what)
{
    // "all" and "none" are matched exactly, in lower case only.
    if (text == u"all")
        return karvex::kAllLines;
    if (text == u"none")
        return 0;
    const auto wrong = [&] {
        return UsageError{QStringLiteral("%1 %2 names no lines: give line numbers 0 to 23 and "
                                         "ranges such as 0,3,8-15, all, none, or a mask as 0x "
                                         "and hex digits")
                              .arg(what, quoted(text))};
    };
    // With a 0x prefix the whole text is a mask, bounded by kAllLines; "0x" alone gives no number
    // and is refused.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const std::optional<quint64> mask = parseNumber(text);
        if (!mask || *mask > karvex::kAllLines)
            throw wrong();
        return quint32(*mask);
    }
    quint32 lines = 0;
    // An empty item, as in "1,,2" or after a trailing comma, parses to no number and is refused.
    for (const QString &item : text.split(QLatin1Char(','))) {
        const QStringList ends = item.split(QLatin1Char('-'));
        // More than one '-' in an item, as in "1-2-3", gives no first end; "-3" has an empty first
        // end and is refused too.
        std::optional<quint64> first = ends.size() <= 2 ? parseNumber(ends[0]) : std::nullopt;
        // A single number is a range from itself to itself.
        std::optional<quint64> last = ends.size() == 2 ? parseNumber(ends[1]) : first;
        // Decimal only: a line number written in hex is more likely a mistaken mask.
        if (!first || !last || *first > *last || *last >= quint64(karvex::kLinesPerCard) ||
            item.contains(QLatin1Char('x'), Qt::CaseInsensitive))
            throw wrong();
        // "0,3,8-10" sets bits 0, 3, 8, 9 and 10, giving 0x709; overlapping items simply set the
        // same bits again.
        for (quint64 line = *first; line <= *last; ++line)
            lines |= 1u << line;
    }
    return lines;
}

// Bits above the last line are not looked at.
QString lineList(quint32 lines)
{
    QStringList items;
    for (int line = 0; line < karvex::kLinesPerCard;) {
        if (!(lines & (1u << line))) {
            ++line;
            continue;
        }
        int last = line;
        // Extends the run while the next line is set, so each run of set bits becomes one item:
        // 0x709 gives "0,3,8-10".
        while (last + 1 < karvex::kLinesPerCard && (lines & (1u << (last + 1))))
            ++last;
        items.append(last == line ? QString::number(line)
                                  : QStringLiteral("%1-%2").arg(line).arg(last));
        line = last + 1;
    }
    // "none" for an empty mask, so that parseLines reads the text back as 0.
    return items.isEmpty() ? QStringLiteral("none") : items.join(QLatin1Char(','));
}

TKarvex::TQUSBcommand parseDirection(const QString &text)
{
    if (text == u"in")
        return TKarvex::qinput;
    if (text == u"out")
        return TKarvex::qoutput;
    throw UsageError{
        QStringLiteral("direction %1 is not a direction: give in or out").arg(quoted(text))};
}

TKarvex::TQUSBLanguage parseLanguage(const QString &text)
{
    if (text == u"en")
        return TKarvex::English;
    if (text == u"de")
        return TKarvex::German;
    throw UsageError{QStringLiteral("language %1 is not offered: give en or de").arg(quoted(text))};
}

QString hexLines(quint32 lines)
{
    // Masked to the line bits and padded to six digits: 0x709 gives "0x000709".
    return QStringLiteral("0x%1").arg(lines & karvex::kAllLines, 6, 16, QLatin1Char('0'));
}

QString hexByte(quint32 byte)
{
    // Only the low byte is shown, padded to two digits: 0x1AB gives "0xab".
    return QStringLiteral("0x%1").arg(byte & 0xFFu, 2, 16, QLatin1Char('0'));
}

QString directionWord(TKarvex::TQUSBcommand command)
{
    // Any command other than qoutput reads as "in".
    return command == TKarvex::qoutput ? QStringLiteral("out") : QStringLiteral("in");
}

DirectionRequest DirectionRequest::parse(const QStringList &words, int port)
{
    DirectionRequest request;
    request.port = port;
    if (words.isEmpty())
        return request;
    // Accepts one word, or one word per port only when no port was chosen: with port 1, "in out"
    // is refused; with port -1, "in out in" sets ports 0, 1 and 2 in order.
    if (words.size() != 1 && (words.size() != TKarvex::PortCount || port >= 0))
        throw UsageError{port >= 0 ? QStringLiteral("one direction for port %1, got %2: give in "
                                                    "or out once")
                                         .arg(port)
                                         .arg(words.size())
                                   : QStringLiteral("%1 directions given: give one (in or out) "
                                                    "for all ports, or three for ports 0, 1, 2")
                                         .arg(words.size())};
    // parseDirection throws on the first word that is neither in nor out.
    for (const QString &word : words)
        request.commands.append(parseDirection(word));
    return request;
}

TKarvex::TQUSBcommand portCommand(const TKarvex &karvex, int port)
{
    // Any port other than 0 or 1, a negative one included, goes to port 2.
    switch (port) {
    case 0:
        return karvex.USBPort0CMD();
    case 1:
        return karvex.USBPort1CMD();
    default:
        return karvex.USBPort2CMD();
    }
}

void setPortCommand(TKarvex &karvex, int port, TKarvex::TQUSBcommand command)
{
    // The same mapping as portCommand: any port other than 0 or 1 sets port 2.
    switch (port) {
    case 0:
        karvex.setUSBPort0CMD(command);
        break;
    case 1:
        karvex.setUSBPort1CMD(command);
        break;
    default:
        karvex.setUSBPort2CMD(command);
        break;
    }
}

void DirectionRequest::apply(TKarvex &karvex) const
{
    // One command with no port uses the all-ports setter and one with a port sets that port;
    // otherwise commands are set by index to ports 0 upward, and an empty list falls to the loop
    // and changes nothing.
    if (commands.size() == 1 && port < 0) {
        karvex.setUSBPortAllCMD(commands[0]);
    } else if (commands.size() == 1) {
        setPortCommand(karvex, port, commands[0]);
    } else {
        for (int p = 0; p < commands.size(); ++p)
            setPortCommand(karvex, p, commands[p]);
    }
}
