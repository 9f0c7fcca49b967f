#include "Recording.h"

#include "Values.h"

#include <QHash>
#include <QIODevice>
#include <karvex/qlib32.h>

#include <limits>

namespace {

// Longer than any line a recorder writes; a longer one is no recording.
constexpr qint64 kLongestLine = qint64(1) << 20;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The file line by line, counted from 1, without the line ends.
class Lines
{
public:
    explicit Lines(QIODevice &in) : m_in(in) {}

    // False at the end of the file, or with error set on a line too long to be a recording's.
    bool next(QByteArray &line, RecordingError &error)
    {
        line = m_in.readLine(kLongestLine + 1);
        if (line.isEmpty())
            return false;
        ++m_number;
        if (line.size() > kLongestLine) {
            error = {m_number,
                     QStringLiteral("the line is longer than %1 bytes").arg(kLongestLine)};
            return false;
        }
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return true;
    }
    qint64 number() const { return m_number; }

private:
    QIODevice &m_in;
    qint64 m_number = 0;
};

// Collects the levels as a recording sets them and turns each time's outcome into one change.
class Changes
{
public:
    // Starts a new time; false when it goes back. What comes before the first is at time 0.
    bool at(int64_t ns)
    {
        if (ns < m_ns)
            return false;
        if (ns > m_ns)
            close();
        m_ns = ns;
        return true;
    }
    void set(uint32_t value, uint32_t known)
    {
        m_value = (m_value & ~known) | (value & known);
        m_known |= known;
    }
    void release(uint32_t lines)
    {
        m_known &= ~lines;
        m_value &= ~lines;
    }
    Recording finish()
    {
        close();
        m_recording.lengthNs = m_ns;
        return std::move(m_recording);
    }

private:
    void close()
    {
        QList<RecordedChange> &changes = m_recording.changes;
        if (!changes.isEmpty() && changes.last().value == m_value &&
            changes.last().known == m_known)
            return;
        if (changes.isEmpty() && m_known == 0)
            return;
        changes.append({m_ns, m_value, m_known});
        m_recording.lines |= m_known;
    }

    Recording m_recording;
    int64_t m_ns = 0;
    uint32_t m_value = 0;
    uint32_t m_known = 0;
};

// ---- VCD -----------------------------------------------------------------------------------

// What an identifier code of the file stands for.
struct Wire
{
    enum Kind { Line, Vector, Ignored } kind;
    int line;  // Line: its number
    int width; // Vector: its bits, the lowest being line 0
};

class VcdReader
{
public:
    std::optional<Recording> read(Lines &lines, QByteArray first, RecordingError &error)
    {
        QByteArray text = std::move(first);
        do {
            for (const QByteArray &token : text.simplified().split(' ')) {
                if (!token.isEmpty() && !take(token, lines.number(), error))
                    return std::nullopt;
            }
        } while (lines.next(text, error));
        if (!error.message.isEmpty())
            return std::nullopt;
        if (!m_command.isEmpty()) {
            error = {m_commandLine,
                     QStringLiteral("%1 is not closed with $end").arg(QLatin1String(m_command))};
            return std::nullopt;
        }
        if (!m_vectorValue.isEmpty()) {
            error = {
                lines.number(),
                QStringLiteral("the value %1 names no wire").arg(QLatin1String(m_vectorValue))};
            return std::nullopt;
        }
        if (!m_body) {
            error = {lines.number(), QStringLiteral("the file ends before $enddefinitions: it is "
                                                    "no whole VCD file")};
            return std::nullopt;
        }
        return m_changes.finish();
    }

private:
    bool take(const QByteArray &token, qint64 line, RecordingError &error)
    {
        if (!m_command.isEmpty()) {
            if (token != "$end") {
                m_arguments.append(token);
                return true;
            }
            const bool ok = command(error);
            m_command.clear();
            m_arguments.clear();
            return ok;
        }
        if (!m_vectorValue.isEmpty()) {
            const bool ok = vector(token, line, error);
            m_vectorValue.clear();
            return ok;
        }
        if (token.startsWith('$')) {
            // In the values, these only mark what follows up to their $end, which is taken as it
            // comes; $dumpoff's values are all x and say nothing of the lines.
            if (m_body && (token == "$dumpvars" || token == "$dumpall" || token == "$dumpon" ||
                           token == "$end")) {
                m_dumpOff = m_dumpOff && token != "$end";
                return true;
            }
            if (m_body && token == "$dumpoff") {
                m_dumpOff = true;
                return true;
            }
            m_command = token;
            m_commandLine = line;
            return true;
        }
        if (!m_body) {
            error = {line, QStringLiteral("'%1' comes before $enddefinitions")
                               .arg(QString::fromUtf8(token.left(40)))};
            return false;
        }
        if (token.startsWith('#'))
            return time(token, line, error);
        if (token.startsWith('b') || token.startsWith('B')) {
            m_vectorValue = token.mid(1);
            if (m_vectorValue.isEmpty())
                m_vectorValue = "?";
            return true;
        }
        if (token.startsWith('r') || token.startsWith('R')) {
            error = {line, QStringLiteral("a real value (%1): the lines take 0 and 1")
                               .arg(QString::fromUtf8(token.left(40)))};
            return false;
        }
        const char level = token[0];
        if (token.size() < 2 || !QByteArray("01xXzZ").contains(level)) {
            error = {line, QStringLiteral("'%1' is no value change: a value change is 0, 1, x or "
                                          "z and a wire's code, b and bits, or #time")
                               .arg(QString::fromUtf8(token.left(40)))};
            return false;
        }
        const auto wire = m_wires.constFind(token.mid(1));
        if (wire == m_wires.cend())
            return unknownCode(token.mid(1), line, error);
        if (!m_dumpOff)
            for (const Wire &w : *wire)
                drive(w, QByteArray(1, level));
        return true;
    }

    bool unknownCode(const QByteArray &code, qint64 line, RecordingError &error)
    {
        error = {line, QStringLiteral("no $var declares the wire code '%1'")
                           .arg(QString::fromUtf8(code.left(40)))};
        return false;
    }

    bool vector(const QByteArray &code, qint64 line, RecordingError &error)
    {
        const auto wire = m_wires.constFind(code);
        if (wire == m_wires.cend())
            return unknownCode(code, line, error);
        for (const char bit : m_vectorValue)
            if (!QByteArray("01xXzZ").contains(bit)) {
                error = {line, QStringLiteral("b%1 is no vector value: its bits are 0, 1, x and z")
                                   .arg(QString::fromUtf8(m_vectorValue.left(40)))};
                return false;
            }
        if (!m_dumpOff)
            for (const Wire &w : *wire)
                drive(w, m_vectorValue);
        return true;
    }

    // Bits as a value change gives them, the highest first; a vector value shorter than its wire
    // is widened with 0, or with its first bit when that is x or z.
    void drive(const Wire &wire, const QByteArray &bits)
    {
        if (wire.kind == Wire::Ignored)
            return;
        const int width = wire.kind == Wire::Line ? 1 : wire.width;
        const int first = wire.kind == Wire::Line ? wire.line : 0;
        const char pad = QByteArray("xXzZ").contains(bits[0]) ? bits[0] : '0';
        for (int i = 0; i < width; ++i) {
            const qsizetype at = bits.size() - 1 - i;
            const char bit = at >= 0 ? bits[at] : pad;
            const uint32_t line = 1u << (first + i);
            if (bit == 'x' || bit == 'X')
                m_changes.release(line);
            else
                m_changes.set(bit == '0' ? 0 : line, line);
        }
    }

    bool time(const QByteArray &token, qint64 line, RecordingError &error)
    {
        const std::optional<quint64> count = parseNumber(QString::fromLatin1(token.mid(1)));
        if (!count || token.mid(1).startsWith("0x") || token.mid(1).startsWith("0X")) {
            error = {line, QStringLiteral("%1 is no time stamp: give # and decimal digits")
                               .arg(QString::fromUtf8(token.left(40)))};
            return false;
        }
        // In nanoseconds, exactly: the scale is a whole number of femtoseconds.
        const quint64 perNs = m_scaleFs / 1000000u;
        const bool fits = perNs > 0 ? *count <= quint64(kInt64Max) / perNs
                                    : *count <= quint64(kInt64Max) / m_scaleFs;
        if (!fits) {
            error = {line, QStringLiteral("the time %1 is too far off").arg(QLatin1String(token))};
            return false;
        }
        const int64_t ns =
            perNs > 0 ? int64_t(*count * perNs) : int64_t(*count * m_scaleFs / 1000000u);
        if (!m_changes.at(ns)) {
            error = {line, QStringLiteral("the time %1 comes before #%2: times may only grow")
                               .arg(QLatin1String(token))
                               .arg(m_lastStamp)};
            return false;
        }
        m_lastStamp = *count;
        return true;
    }

    bool command(RecordingError &error)
    {
        if (m_command == "$enddefinitions") {
            m_body = true;
            if (m_wires.isEmpty() || m_lines == 0) {
                error = {m_commandLine, QStringLiteral("no wire of the file is a line: a recording "
                                                       "declares bit0 to bit23 or the vector "
                                                       "lines")};
                return false;
            }
            return true;
        }
        if (m_command == "$timescale" && !m_body)
            return timescale(error);
        if (m_command == "$var" && !m_body)
            return variable(error);
        // $date, $version, $comment, $scope, $upscope and the like say nothing of the levels.
        return true;
    }

    bool timescale(RecordingError &error)
    {
        const QByteArray text = m_arguments.join("");
        qsizetype digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        const QByteArray number = text.left(digits);
        static const QHash<QByteArray, quint64> units{
            {"s", 1000000000000000u}, {"ms", 1000000000000u}, {"us", 1000000000u},
            {"ns", 1000000u},         {"ps", 1000u},          {"fs", 1u}};
        const auto unit = units.constFind(text.mid(digits));
        if ((number != "1" && number != "10" && number != "100") || unit == units.cend()) {
            error = {m_commandLine,
                     QStringLiteral("the time scale '%1' is none of 1, 10 or 100 s, ms, us, ns, "
                                    "ps or fs")
                         .arg(QString::fromUtf8(text.left(40)))};
            return false;
        }
        m_scaleFs = *unit * number.toULongLong();
        return true;
    }

    bool variable(RecordingError &error)
    {
        if (m_arguments.size() < 4) {
            error = {m_commandLine,
                     QStringLiteral("$var wants a type, a width, a code and a name")};
            return false;
        }
        bool ok = false;
        const int width = m_arguments[1].toInt(&ok);
        const QByteArray code = m_arguments[2];
        QByteArray name = m_arguments[3];
        if (const qsizetype bracket = name.indexOf('['); bracket > 0)
            name.truncate(bracket);
        const QString shown = QString::fromUtf8(name.left(40));
        Wire wire{Wire::Ignored, 0, 0};
        if (name.startsWith("bit")) {
            const std::optional<quint64> line = parseNumber(QString::fromLatin1(name.mid(3)));
            if (line && *line < quint64(karvex::kLinesPerCard) &&
                name.mid(3) == QByteArray::number(*line))
                wire = {Wire::Line, int(*line), 1};
            else
                return unknownWire(shown, error);
            if (width != 1) {
                error = {m_commandLine,
                         QStringLiteral("the wire %1 is %2 bits wide: a line is one bit")
                             .arg(shown, QString::fromUtf8(m_arguments[1].left(20)))};
                return false;
            }
            m_lines |= 1u << wire.line;
        } else if (name == "lines") {
            if (!ok || width < 1 || width > karvex::kLinesPerCard) {
                error = {m_commandLine,
                         QStringLiteral("the vector lines is %1 bits wide: a card has 24 lines")
                             .arg(QString::fromUtf8(m_arguments[1].left(20)))};
                return false;
            }
            wire = {Wire::Vector, 0, width};
            m_lines |= (1u << width) - 1;
        } else if (name != "dir0" && name != "dir1" && name != "dir2") {
            return unknownWire(shown, error);
        }
        m_wires[code].append(wire);
        return true;
    }

    bool unknownWire(const QString &name, RecordingError &error)
    {
        error = {m_commandLine, QStringLiteral("unknown wire '%1': the lines are the wires bit0 "
                                               "to bit23 or the vector lines (dir0 to dir2, the "
                                               "directions, are passed over)")
                                    .arg(name)};
        return false;
    }

    Changes m_changes;
    QHash<QByteArray, QList<Wire>> m_wires;
    uint32_t m_lines = 0;
    quint64 m_scaleFs = 1000000u; // 1 ns
    quint64 m_lastStamp = 0;
    bool m_body = false;
    bool m_dumpOff = false;
    QByteArray m_command; // the $command whose $end is awaited
    QList<QByteArray> m_arguments;
    qint64 m_commandLine = 0;
    QByteArray m_vectorValue; // a b value whose wire code comes next
};

// ---- CSV -----------------------------------------------------------------------------------

// Seconds as digits with at most one point and nine places after it, in nanoseconds.
std::optional<int64_t> secondsNs(const QByteArray &text)
{
    const qsizetype point = text.indexOf('.');
    const QByteArray whole = point < 0 ? text : text.left(point);
    const QByteArray fraction = point < 0 ? QByteArray() : text.mid(point + 1);
    const auto digits = [](const QByteArray &part) {
        for (const char c : part)
            if (c < '0' || c > '9')
                return false;
        return true;
    };
    if ((whole.isEmpty() && fraction.isEmpty()) || whole.size() > 9 || fraction.size() > 9 ||
        !digits(whole) || !digits(fraction))
        return std::nullopt;
    const int64_t ns =
        whole.toLongLong() * 1000000000 + fraction.leftJustified(9, '0').toLongLong();
    return ns;
}

std::optional<Recording> readCsv(Lines &lines, QByteArray text, RecordingError &error)
{
    Changes changes;
    bool rows = false;
    int64_t lastNs = -1;
    QByteArray lastTime;
    do {
        text = text.trimmed();
        if (text.isEmpty() || text.startsWith('#'))
            continue;
        const QList<QByteArray> fields = text.split(',');
        const auto field = [&](int i) { return fields.value(i).trimmed(); };
        const auto isWord = [](const QByteArray &f) {
            return !f.isEmpty() && ((f[0] >= 'a' && f[0] <= 'z') || (f[0] >= 'A' && f[0] <= 'Z'));
        };
        if (!rows && fields.size() == 2 && isWord(field(0)) && isWord(field(1))) {
            rows = true; // the header
            continue;
        }
        rows = true;
        if (fields.size() != 2) {
            error = {lines.number(), QStringLiteral("a row is seconds,value: this one has %1 "
                                                    "fields")
                                         .arg(fields.size())};
            return std::nullopt;
        }
        const std::optional<int64_t> ns = secondsNs(field(0));
        if (!ns) {
            error = {lines.number(), QStringLiteral("'%1' is no time: give seconds such as 0, 2 or "
                                                    "0.001 (at most 9 places)")
                                         .arg(QString::fromUtf8(field(0).left(40)))};
            return std::nullopt;
        }
        const std::optional<quint64> value = parseNumber(QString::fromUtf8(field(1)));
        if (!value || *value > karvex::kAllLines) {
            error = {lines.number(), QStringLiteral("'%1' is no value of the 24 lines: give 0x and "
                                                    "hex digits or decimal digits, 0 to 0xffffff")
                                         .arg(QString::fromUtf8(field(1).left(40)))};
            return std::nullopt;
        }
        if (!changes.at(*ns)) {
            error = {lines.number(),
                     QStringLiteral("the time %1 comes before %2: times may only "
                                    "grow")
                         .arg(QString::fromUtf8(field(0)), QString::fromUtf8(lastTime))};
            return std::nullopt;
        }
        lastNs = *ns;
        lastTime = field(0);
        changes.set(uint32_t(*value), karvex::kAllLines);
    } while (lines.next(text, error));
    if (!error.message.isEmpty())
        return std::nullopt;
    if (lastNs < 0) {
        error = {lines.number(), QStringLiteral("the file holds no row of seconds,value")};
        return std::nullopt;
    }
    return changes.finish();
}

} // namespace

std::optional<Recording> readRecording(QIODevice &in, RecordingError &error)
{
    error = {};
    Lines lines(in);
    QByteArray first;
    while (lines.next(first, error))
        if (!first.trimmed().isEmpty())
            break;
    if (!error.message.isEmpty())
        return std::nullopt;
    if (first.trimmed().isEmpty()) {
        error = {0, QStringLiteral("the file is empty")};
        return std::nullopt;
    }
    if (first.trimmed().startsWith('$'))
        return VcdReader().read(lines, first, error);
    return readCsv(lines, first, error);
}
