#include "Recording.h"

#include <QDir>
#include <QIODevice>
#include <QTemporaryFile>
#include <karvex/qlib32.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// The largest time in nanoseconds a VCD stamp may reach; time() checks a stamp against it before
// multiplying, so the product cannot wrap.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// ---- the stored changes ---------------------------------------------------------------------

// A change as stored: up to ten bytes of time and flag, three of levels, three of lines.
constexpr qsizetype kLongestRecord = 16;
// The smallest piece read back from disk: a record always fits.
constexpr qsizetype kSmallestPiece = 4 * kLongestRecord;

// Writes the low 24 bits as three bytes, least significant first, and drops any higher bits.
void putLines(QByteArray &out, uint32_t lines)
{
    const char bytes[3] = {char(lines & 0xFF), char((lines >> 8) & 0xFF),
                           char((lines >> 16) & 0xFF)};
    out.append(bytes, 3);
}

// Reverses putLines, so at must point at three readable bytes.
uint32_t takeLines(const uchar *at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16;
}

} // namespace

// A budget below kSmallestPiece is raised to it, so each piece that fill() reads back holds at
// least one whole record.
ChangeStore::ChangeStore(qsizetype memoryBytes)
    : m_memoryBytes(std::max(memoryBytes, kSmallestPiece))
{
}

ChangeStore::~ChangeStore() = default;
ChangeStore::ChangeStore(ChangeStore &&) noexcept = default;
ChangeStore &ChangeStore::operator=(ChangeStore &&) noexcept = default;

bool ChangeStore::append(const RecordedChange &change)
{
    // The delta below is unsigned, so append belongs to the writing phase before rewind(), and
    // times may not go back.
    Q_ASSERT(m_writing && change.ns >= m_writtenNs);
    // The known mask is written only when it differs from the last one stored; the low bit of the
    // head says whether it follows.
    const bool newLines = change.known != m_writtenKnown;
    // Times only grow, and by less than 2^63: the flag fits below them.
    uint64_t head = (uint64_t(change.ns - m_writtenNs) << 1) | (newLines ? 1u : 0u);
    // Seven bits a byte, lowest first, with the high bit set on every byte but the last. Example:
    // first change at 5 ns with new known lines gives head (5<<1)|1 = 11, one byte 0x0B, then 3
    // bytes of value and 3 of known, 7 bytes in all; a change 200 ns later with the same known
    // gives head 400, bytes 0x90 0x03, then 3 bytes of value.
    char varint[10];
    int n = 0;
    do {
        varint[n] = char(head & 0x7F);
        head >>= 7;
        if (head != 0)
            varint[n] = char(varint[n] | 0x80);
        ++n;
    } while (head != 0);
    m_bytes.append(varint, n);
    putLines(m_bytes, change.value);
    if (newLines)
        putLines(m_bytes, change.known);
    m_writtenNs = change.ns;
    m_writtenKnown = change.known;
    ++m_count;
    // Past the budget the buffer goes to disk; false then means flush() failed and m_error says
    // why.
    return m_bytes.size() < m_memoryBytes || flush();
}

// Appends the whole buffer to a temporary file made on first need and empties the buffer, so the
// file holds every earlier record in order and the buffer only later ones.
bool ChangeStore::flush()
{
    if (!m_file) {
        // Unnamed where the system allows it, so that nothing is left behind however the
        // program ends.
        auto file = std::make_unique<QTemporaryFile>(QDir::tempPath() +
                                                     QStringLiteral("/karvex-play-XXXXXX"));
        if (!file->open()) {
            m_error = QStringLiteral("no temporary file in %1 for the changes: %2")
                          .arg(QDir::tempPath(), file->errorString());
            return false;
        }
        m_file = std::move(file);
    }
    // A short write counts as a failure, and the buffer keeps its bytes.
    if (m_file->write(m_bytes) != m_bytes.size()) {
        m_error = QStringLiteral("the temporary file of the changes in %1 cannot be written: %2")
                      .arg(QDir::tempPath(), m_file->errorString());
        return false;
    }
    m_bytes.resize(0); // keeps its room for the next piece
    return true;
}

// Ends writing and sets reading at the first change; it may be called again to read from the
// start. With a file, the rest of the buffer is flushed first so the file holds every record, and
// reading starts from an empty buffer; without one, the buffer itself is read from offset 0.
bool ChangeStore::rewind()
{
    if (m_writing) {
        m_writing = false;
        if (m_file && !m_bytes.isEmpty() && !flush())
            return false;
    }
    m_at = 0;
    m_readNs = 0;
    m_readKnown = 0;
    m_read = 0;
    if (m_file) {
        m_bytes.resize(0);
        if (!m_file->seek(0)) {
            m_error = QStringLiteral("the temporary file of the changes cannot be read: %1")
                          .arg(m_file->errorString());
            return false;
        }
        // m_fileLeft counts the bytes of the file not yet taken into the buffer.
        m_fileLeft = m_file->size();
    }
    return true;
}

// Drops the bytes already read, keeps the unread tail (a record cut off by the last read) and
// appends up to m_memoryBytes more. Example: with a 64-byte budget, 5 unread bytes and 100 left on
// disk, the buffer becomes 69 bytes and 36 stay on disk. A read of nothing counts as a failure,
// since next() calls this only while m_fileLeft > 0.
bool ChangeStore::fill()
{
    m_bytes.remove(0, m_at);
    m_at = 0;
    const qsizetype kept = m_bytes.size();
    const qsizetype want = qsizetype(std::min<qint64>(m_memoryBytes, m_fileLeft));
    m_bytes.resize(kept + want);
    const qint64 got = m_file->read(m_bytes.data() + kept, want);
    if (got <= 0) {
        m_bytes.resize(kept);
        m_error = QStringLiteral("the temporary file of the changes cannot be read: %1")
                      .arg(m_file->errorString());
        return false;
    }
    m_bytes.resize(kept + qsizetype(got));
    m_fileLeft -= got;
    return true;
}

// Yields the changes in the order they were stored, rebuilding absolute time and known lines from
// the deltas. It returns false with no error once all m_count are read, and false with m_error set
// on a read or format failure.
bool ChangeStore::next(RecordedChange &change)
{
    Q_ASSERT(!m_writing);
    if (m_read == m_count)
        return false;
    // Refills when fewer than kLongestRecord bytes remain, so a whole record is in the buffer
    // before decoding starts.
    if (m_file && m_bytes.size() - m_at < kLongestRecord && m_fileLeft > 0 && !fill())
        return false;
    const auto *at = reinterpret_cast<const uchar *>(m_bytes.constData()) + m_at;
    const auto *end = reinterpret_cast<const uchar *>(m_bytes.constData()) + m_bytes.size();
    uint64_t head = 0;
    // A shift past 63 means more than ten bytes, which append never writes.
    for (int shift = 0;; shift += 7) {
        if (at == end || shift > 63) {
            m_error = QStringLiteral("the changes kept on disk were cut short");
            return false;
        }
        const uchar byte = *at++;
        head |= uint64_t(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    const bool newLines = (head & 1) != 0;
    // Three bytes of value follow the head, and three more of known lines when its flag is set.
    if (end - at < (newLines ? 6 : 3)) {
        m_error = QStringLiteral("the changes kept on disk were cut short");
        return false;
    }
    // The head holds the time since the previous change, so times add up from 0 as set by
    // rewind().
    m_readNs += int64_t(head >> 1);
    change.ns = m_readNs;
    change.value = takeLines(at);
    at += 3;
    if (newLines) {
        m_readKnown = takeLines(at);
        at += 3;
    }
    change.known = m_readKnown;
    m_at = at - reinterpret_cast<const uchar *>(m_bytes.constData());
    ++m_read;
    return true;
}

namespace {

// ---- reading --------------------------------------------------------------------------------

using Text = std::string_view;

// The same characters as isspace in the C locale, without depending on the locale.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Text trimmed(Text text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// A piece of the file in a message: its first bytes, as far as they go.
QString shown(Text text, size_t most = 40)
{
    return QString::fromUtf8(text.data(), qsizetype(std::min(text.size(), most)));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigit(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal digits, or 0x and hex digits, that fit in 64 bits.
std::optional<uint64_t> parseNumber(Text text)
{
    // Examples: "0x1F" gives 31; "12a" fails, since 'a' is no digit in base 10; "0x" alone stays
    // base 10 and fails on 'x'. Signs and spaces are refused, and the check before each step
    // refuses any value that would pass 2^64 - 1.
    uint64_t base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0 || uint64_t(digit) >= base ||
            value > (std::numeric_limits<uint64_t>::max() - uint64_t(digit)) / base)
            return std::nullopt;
        value = value * base + uint64_t(digit);
    }
    return value;
}

// Refuses any non-digit, so "0x10" fails here; an empty text fails in parseNumber.
std::optional<uint64_t> parseDecimal(Text text)
{
    for (const char c : text)
        if (!isDigit(c))
            return std::nullopt;
    return parseNumber(text);
}

// Collects the levels as a recording sets them and turns each time's outcome into one change.
class Changes
{
public:
    // The store gets the whole memory budget; nothing is written until a time is closed.
    explicit Changes(qsizetype memoryBytes) : m_store(memoryBytes) {}

    // Starts a new time; false when it goes back. What comes before the first is at time 0.
    bool at(int64_t ns)
    {
        // A later time first closes the current one, so its net outcome is stored once; the same
        // time again keeps collecting into it. Example: at(0), set, at(10), set, at(10), set: two
        // changes at most, at 0 and 10.
        if (ns < m_ns)
            return false;
        if (ns > m_ns)
            close();
        m_ns = ns;
        return true;
    }
    void set(uint32_t value, uint32_t known)
    {
        // Only the bits in known change. Example: m_value 0b1010 with set(0b0101, 0b0011) gives
        // 0b1001, and bits 0 and 1 become known.
        m_value = (m_value & ~known) | (value & known);
        m_known |= known;
    }
    void release(uint32_t lines)
    {
        // Released lines are unknown again, and their value bits are cleared, so a stored value
        // never has bits outside known.
        m_known &= ~lines;
        m_value &= ~lines;
    }
    // Set when the store could not keep a change: reading ends there.
    const QString &failure() const { return m_failure; }
    // The Recording holds the store, the last time reached (even one where nothing changed) and
    // every line that was ever known.
    std::optional<Recording> finish()
    {
        close();
        if (m_failure.isEmpty() && !m_store.rewind())
            m_failure = m_store.errorString();
        if (!m_failure.isEmpty())
            return std::nullopt;
        return Recording{std::move(m_store), m_ns, m_lines};
    }

private:
    void close()
    {
        // Nothing is stored when the outcome equals the last one stored, or, before the first
        // store, while no line is known; a start with no known lines is left out and a repeat
        // costs nothing.
        if (m_stored ? (m_lastValue == m_value && m_lastKnown == m_known) : m_known == 0)
            return;
        // After the store fails, later changes are not appended and the first error stays in
        // m_failure.
        if (m_failure.isEmpty() && !m_store.append({m_ns, m_value, m_known}))
            m_failure = m_store.errorString();
        m_stored = true;
        m_lastValue = m_value;
        m_lastKnown = m_known;
        m_lines |= m_known;
    }

    ChangeStore m_store;
    QString m_failure;
    int64_t m_ns = 0;
    uint32_t m_value = 0;
    uint32_t m_known = 0;
    bool m_stored = false;
    uint32_t m_lastValue = 0;
    uint32_t m_lastKnown = 0;
    uint32_t m_lines = 0;
};

// ---- VCD ------------------------------------------------------------------------------------

// What an identifier code of the file stands for: every declaration of one code names the same
// signal, so they are kept together and a value change costs the same however often its code was
// declared.
struct Code
{
    uint32_t lines = 0;  // the lines bitN declared with this code
    int vectorWidth = 0; // the widest vector lines declared with it; 0: none
};

// Lookups by a piece of a line, without copying it.
struct TextHash
{
    using is_transparent = void;
    // With is_transparent and std::equal_to<>, m_codes can be searched with a Text and no
    // std::string has to be made.
    size_t operator()(Text text) const { return std::hash<Text>{}(text); }
};

// More wire codes than any recorder declares; a file with more is no recording.
constexpr size_t kMostCodes = 65536;
// A $var has a type, a width, a code and a name; what else it holds is passed over.
constexpr int kVarWords = 4;
// Longer than any time scale, written as one word or two.
constexpr size_t kLongestTimescale = 64;

// A b value whose code comes next: all that is kept of it, however long it is.
struct VectorValue
{
    // Set by a b token: its wire code is the next token, even on a later line.
    bool pending = false;
    // False when the bits are empty or hold anything but 0, 1, x and z; vector() reports it once
    // the code is known.
    bool valid = true;
    std::string head; // its first bytes, for a message
    std::string tail; // its last bits, as many as a card has lines
    char pad = '0';   // what it is widened with
};

// Reads a VCD file token by token. Declarations up to $enddefinitions fill m_codes, m_lines and
// m_scaleFs; after that, # stamps set times and value changes drive Changes. State between tokens
// (an open command, a pending vector value) is kept across calls, so a token may sit on any line.
class VcdReader
{
public:
    explicit VcdReader(Changes &changes) : m_changes(changes) {}

    // Splits the line at whitespace; number is the line given in messages.
    bool line(Text text, qint64 number, RecordingError &error)
    {
        const char *at = text.data();
        const char *end = at + text.size();
        while (at != end) {
            while (at != end && isSpace(*at))
                ++at;
            const char *start = at;
            while (at != end && !isSpace(*at))
                ++at;
            if (at != start && !take(Text(start, size_t(at - start)), number, error))
                return false;
        }
        return true;
    }

    // The file is whole only when no command awaits its $end, no vector value awaits its code and
    // $enddefinitions was met.
    bool finish(qint64 lastLine, RecordingError &error)
    {
        if (!m_command.empty()) {
            error = {m_commandLine,
                     QStringLiteral("%1 is not closed with $end").arg(shown(m_command))};
            return false;
        }
        if (m_vector.pending) {
            error = {
                lastLine,
                QStringLiteral("the value %1 names no wire").arg(QString::fromUtf8(m_vector.head))};
            return false;
        }
        if (!m_body) {
            error = {lastLine, QStringLiteral("the file ends before $enddefinitions: it is no "
                                              "whole VCD file")};
            return false;
        }
        return true;
    }

private:
    bool take(Text token, qint64 line, RecordingError &error)
    {
        // Inside a command every token up to $end is an argument; a nested $ word is taken as one
        // too.
        if (!m_command.empty()) {
            if (token != "$end") {
                keepArgument(token);
                return true;
            }
            const bool ok = command(error);
            m_command.clear();
            m_arguments.clear();
            m_timescale.clear();
            return ok;
        }
        if (m_vector.pending) {
            const bool ok = vector(token, line, error);
            m_vector.pending = false;
            return ok;
        }
        if (token.front() == '$') {
            // In the values, these only mark what follows up to their $end, which is taken as it
            // comes; $dumpoff's values are all x and say nothing of the lines.
            if (m_body && (token == "$dumpvars" || token == "$dumpall" || token == "$dumpon" ||
                           token == "$end")) {
                // $end clears $dumpoff; $dumpvars, $dumpall and $dumpon leave it as it is.
                m_dumpOff = m_dumpOff && token != "$end";
                return true;
            }
            if (m_body && token == "$dumpoff") {
                m_dumpOff = true;
                return true;
            }
            // Any other command, and any command before the body, waits for its $end; its name is
            // cut to 64 bytes.
            m_command = std::string(token.substr(0, 64));
            m_commandLine = line;
            return true;
        }
        if (!m_body) {
            error = {line, QStringLiteral("'%1' comes before $enddefinitions").arg(shown(token))};
            return false;
        }
        if (token.front() == '#')
            return time(token, line, error);
        if (token.front() == 'b' || token.front() == 'B') {
            keepVector(token.substr(1));
            return true;
        }
        if (token.front() == 'r' || token.front() == 'R') {
            error = {line,
                     QStringLiteral("a real value (%1): the lines take 0 and 1").arg(shown(token))};
            return false;
        }
        // A scalar change such as "1!" names the code "!"; 0 and 1 pad a vector wire with 0, x and
        // z with themselves.
        const char level = token.front();
        if (token.size() < 2 || !isLevel(level)) {
            error = {line, QStringLiteral("'%1' is no value change: a value change is 0, 1, x or "
                                          "z and a wire's code, b and bits, or #time")
                               .arg(shown(token))};
            return false;
        }
        const auto code = m_codes.find(token.substr(1));
        if (code == m_codes.end())
            return unknownCode(token.substr(1), line, error);
        // Under $dumpoff a change is still checked but not applied.
        if (!m_dumpOff)
            drive(code->second, Text(&level, 1), level == '0' || level == '1' ? '0' : level);
        return true;
    }

    static bool isLevel(char c)
    {
        return c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z';
    }

    // Only $var and $timescale are read, and only as much of them as they can hold: a comment
    // that never ends costs nothing.
    void keepArgument(Text token)
    {
        // $var keeps its first four words; the words of $timescale are joined, up to 65 bytes, so
        // "1 ns" and "1ns" read the same and an overlong scale fails the check in timescale().
        if (m_command == "$var" && m_arguments.size() < size_t(kVarWords))
            m_arguments.emplace_back(token);
        else if (m_command == "$timescale" && m_timescale.size() <= kLongestTimescale)
            m_timescale.append(token.substr(0, kLongestTimescale + 1 - m_timescale.size()));
    }

    // Examples: "b101" keeps tail "101" and pad '0'; "bx01" pads with 'x'; a value longer than a
    // card keeps only its last bits; "b" alone is invalid and shows as "?".
    void keepVector(Text bits)
    {
        m_vector.pending = true;
        m_vector.valid = !bits.empty() && std::all_of(bits.begin(), bits.end(), isLevel);
        m_vector.head = bits.empty() ? std::string("?") : std::string(bits.substr(0, 40));
        const size_t lines = size_t(karvex::kLinesPerCard);
        m_vector.tail = std::string(bits.size() > lines ? bits.substr(bits.size() - lines) : bits);
        const char first = bits.empty() ? '0' : bits.front();
        m_vector.pad = first == 'x' || first == 'X' || first == 'z' || first == 'Z' ? first : '0';
    }

    bool unknownCode(Text code, qint64 line, RecordingError &error)
    {
        error = {line, QStringLiteral("no $var declares the wire code '%1'").arg(shown(code))};
        return false;
    }

    // An unknown code is reported before bad bits.
    bool vector(Text token, qint64 line, RecordingError &error)
    {
        const auto code = m_codes.find(token);
        if (code == m_codes.end())
            return unknownCode(token, line, error);
        if (!m_vector.valid) {
            error = {line, QStringLiteral("b%1 is no vector value: its bits are 0, 1, x and z")
                               .arg(QString::fromUtf8(m_vector.head))};
            return false;
        }
        if (!m_dumpOff)
            drive(code->second, m_vector.tail, m_vector.pad);
        return true;
    }

    // Bits as a value change gives them, the highest first (only the last ones of a long
    // value); a vector value shorter than its wire is widened with pad. The vector first, then
    // the single lines, which take the value's last bit.
    void drive(const Code &code, Text bits, char pad)
    {
        for (int i = 0; i < code.vectorWidth; ++i) {
            const char bit = size_t(i) < bits.size() ? bits[bits.size() - 1 - size_t(i)] : pad;
            level(bit, 1u << i);
        }
        if (code.lines != 0)
            level(bits.back(), code.lines);
    }

    // x releases the lines; z, like 1, drives them high, since only '0' gives 0.
    void level(char bit, uint32_t lines)
    {
        if (bit == 'x' || bit == 'X')
            m_changes.release(lines);
        else
            m_changes.set(bit == '0' ? 0 : lines, lines);
    }

    // Examples: at 10 us, m_scaleFs is 10^10 and perNs 10000, so #5 is 50000 ns; at 100 ps, perNs
    // is 0 and #30 is 3,000,000 fs, 3 ns. Each check bounds the product before it is formed.
    bool time(Text token, qint64 line, RecordingError &error)
    {
        const std::optional<uint64_t> count = parseDecimal(token.substr(1));
        if (!count) {
            error = {
                line,
                QStringLiteral("%1 is no time stamp: give # and decimal digits").arg(shown(token))};
            return false;
        }
        // In nanoseconds, exactly: the scale is a whole number of femtoseconds.
        const uint64_t perNs = m_scaleFs / 1000000u;
        const bool fits = perNs > 0 ? *count <= uint64_t(kInt64Max) / perNs
                                    : *count <= uint64_t(kInt64Max) / m_scaleFs;
        if (!fits) {
            error = {line, QStringLiteral("the time %1 is too far off").arg(shown(token))};
            return false;
        }
        const int64_t ns =
            perNs > 0 ? int64_t(*count * perNs) : int64_t(*count * m_scaleFs / 1000000u);
        // An equal time is accepted; only an earlier one is refused.
        if (!m_changes.at(ns)) {
            error = {line, QStringLiteral("the time %1 comes before #%2: times may only grow")
                               .arg(shown(token))
                               .arg(m_lastStamp)};
            return false;
        }
        m_lastStamp = *count;
        return true;
    }

    // $enddefinitions needs at least one wire that is a line; $timescale and $var after it are
    // passed over.
    bool command(RecordingError &error)
    {
        if (m_command == "$enddefinitions") {
            m_body = true;
            if (m_codes.empty() || m_lines == 0) {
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

    // Digits, then a unit, as joined by keepArgument. Example: "10ns" gives 10 × 1,000,000 = 10^7
    // fs.
    bool timescale(RecordingError &error)
    {
        const Text text = m_timescale;
        size_t digits = 0;
        while (digits < text.size() && isDigit(text[digits]))
            ++digits;
        const Text number = text.substr(0, digits);
        const Text unit = text.substr(digits);
        static const std::pair<Text, uint64_t> units[] = {
            {"s", 1000000000000000u}, {"ms", 1000000000000u}, {"us", 1000000000u},
            {"ns", 1000000u},         {"ps", 1000u},          {"fs", 1u}};
        const auto found = std::find_if(std::begin(units), std::end(units),
                                        [&](const auto &u) { return u.first == unit; });
        if ((number != "1" && number != "10" && number != "100") || found == std::end(units)) {
            error = {m_commandLine,
                     QStringLiteral("the time scale '%1' is none of 1, 10 or 100 s, ms, us, ns, "
                                    "ps or fs")
                         .arg(shown(text))};
            return false;
        }
        // number is "1", "10" or "100" here, so parseDecimal cannot fail.
        m_scaleFs = found->second * *parseDecimal(number);
        return true;
    }

    // Brackets after a name are dropped, so "lines[23:0]" is "lines". A bit name must match its
    // number written plainly: "bit07" and "bit24" are refused. dir0 to dir2 get a code that drives
    // nothing.
    bool variable(RecordingError &error)
    {
        if (m_arguments.size() < size_t(kVarWords)) {
            error = {m_commandLine,
                     QStringLiteral("$var wants a type, a width, a code and a name")};
            return false;
        }
        const Text widthText = m_arguments[1];
        const std::optional<uint64_t> width = parseDecimal(widthText);
        const Text code = m_arguments[2];
        Text name = m_arguments[3];
        if (const size_t bracket = name.find('['); bracket != Text::npos && bracket > 0)
            name = name.substr(0, bracket);
        Code wire;
        if (name.substr(0, 3) == "bit") {
            const Text digits = name.substr(3);
            const std::optional<uint64_t> line = parseDecimal(digits);
            if (!line || *line >= uint64_t(karvex::kLinesPerCard) ||
                digits != std::to_string(*line))
                return unknownWire(name, error);
            // A width that does not parse also differs from 1 and is refused.
            if (width != 1u) {
                error = {m_commandLine, QStringLiteral("the wire %1 is %2 bits wide: a line is "
                                                       "one bit")
                                            .arg(shown(name), shown(widthText, 20))};
                return false;
            }
            wire.lines = 1u << *line;
            m_lines |= wire.lines;
        } else if (name == "lines") {
            if (!width || *width < 1 || *width > uint64_t(karvex::kLinesPerCard)) {
                error = {m_commandLine,
                         QStringLiteral("the vector lines is %1 bits wide: a card has 24 lines")
                             .arg(shown(widthText, 20))};
                return false;
            }
            wire.vectorWidth = int(*width);
            m_lines |= (1u << *width) - 1;
        } else if (name != "dir0" && name != "dir1" && name != "dir2") {
            return unknownWire(name, error);
        }
        // A code declared again merges with the first declaration; only new codes count towards
        // kMostCodes.
        auto known = m_codes.find(code);
        if (known == m_codes.end()) {
            if (m_codes.size() == kMostCodes) {
                error = {m_commandLine, QStringLiteral("more than %1 wire codes: a recording "
                                                       "declares at most 28 wires")
                                            .arg(kMostCodes)};
                return false;
            }
            known = m_codes.emplace(std::string(code), Code{}).first;
        }
        known->second.lines |= wire.lines;
        known->second.vectorWidth = std::max(known->second.vectorWidth, wire.vectorWidth);
        return true;
    }

    bool unknownWire(Text name, RecordingError &error)
    {
        error = {m_commandLine, QStringLiteral("unknown wire '%1': the lines are the wires bit0 "
                                               "to bit23 or the vector lines (dir0 to dir2, the "
                                               "directions, are passed over)")
                                    .arg(shown(name))};
        return false;
    }

    Changes &m_changes;
    std::unordered_map<std::string, Code, TextHash, std::equal_to<>> m_codes;
    uint32_t m_lines = 0;
    // 1 ns until a $timescale says otherwise.
    uint64_t m_scaleFs = 1000000u; // 1 ns
    uint64_t m_lastStamp = 0;
    bool m_body = false;
    bool m_dumpOff = false;
    std::string m_command; // the $command whose $end is awaited
    qint64 m_commandLine = 0;
    std::vector<std::string> m_arguments; // of a $var
    std::string m_timescale;              // the words of a $timescale, joined
    VectorValue m_vector;
};

// ---- CSV ------------------------------------------------------------------------------------

// Seconds as digits with at most one point and nine places after it, in nanoseconds.
std::optional<int64_t> secondsNs(Text text)
{
    // Examples: "0.001" gives 1,000,000 ns; "2" gives 2,000,000,000; ".5" gives 500,000,000; "."
    // is refused. At most nine whole digits keep the result within int64_t.
    const size_t point = text.find('.');
    const Text whole = point == Text::npos ? text : text.substr(0, point);
    const Text fraction = point == Text::npos ? Text() : text.substr(point + 1);
    const auto digits = [](Text part) { return std::all_of(part.begin(), part.end(), isDigit); };
    if ((whole.empty() && fraction.empty()) || whole.size() > 9 || fraction.size() > 9 ||
        !digits(whole) || !digits(fraction))
        return std::nullopt;
    int64_t ns = 0;
    for (const char c : whole)
        ns = ns * 10 + (c - '0');
    for (size_t i = 0; i < 9; ++i)
        ns = ns * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return ns;
}

// Rows of seconds,value, with blank lines and # lines passed over, and one header of two words
// allowed before the first row. Each row sets all 24 lines, so a CSV recording never releases a
// line.
class CsvReader
{
public:
    explicit CsvReader(Changes &changes) : m_changes(changes) {}

    bool line(Text text, qint64 number, RecordingError &error)
    {
        text = trimmed(text);
        if (text.empty() || text.front() == '#')
            return true;
        const size_t comma = text.find(',');
        const Text first = trimmed(text.substr(0, comma));
        const Text second = comma == Text::npos ? Text() : trimmed(text.substr(comma + 1));
        // Counts the commas of the whole line, so "1,2,3" has 3 fields.
        const size_t fields =
            size_t(std::count(text.begin(), text.end(), ',')) + 1; // as many as commas and one
        const auto isWord = [](Text f) {
            return !f.empty() && ((f[0] >= 'a' && f[0] <= 'z') || (f[0] >= 'A' && f[0] <= 'Z'));
        };
        // A header counts only before the first row; blank and comment lines before it do not
        // count as rows.
        if (!m_rows && fields == 2 && isWord(first) && isWord(second)) {
            m_rows = true; // the header
            return true;
        }
        m_rows = true;
        if (fields != 2) {
            error = {number,
                     QStringLiteral("a row is seconds,value: this one has %1 fields").arg(fields)};
            return false;
        }
        const std::optional<int64_t> ns = secondsNs(first);
        if (!ns) {
            error = {number, QStringLiteral("'%1' is no time: give seconds such as 0, 2 or 0.001 "
                                            "(at most 9 places)")
                                 .arg(shown(first))};
            return false;
        }
        const std::optional<uint64_t> value = parseNumber(second);
        // A value above kAllLines is refused, so every line it sets exists.
        if (!value || *value > karvex::kAllLines) {
            error = {number, QStringLiteral("'%1' is no value of the 24 lines: give 0x and hex "
                                            "digits or decimal digits, 0 to 0xffffff")
                                 .arg(shown(second))};
            return false;
        }
        if (!m_changes.at(*ns)) {
            error = {number, QStringLiteral("the time %1 comes before %2: times may only grow")
                                 .arg(shown(first), QString::fromUtf8(m_lastTime))};
            return false;
        }
        m_lastTime.assign(first.data(), first.size()); // at most 19 bytes
        m_any = true;
        m_changes.set(uint32_t(*value), karvex::kAllLines);
        return true;
    }

    bool finish(qint64 lastLine, RecordingError &error)
    {
        if (!m_any) {
            error = {lastLine, QStringLiteral("the file holds no row of seconds,value")};
            return false;
        }
        return true;
    }

private:
    Changes &m_changes;
    bool m_rows = false;
    bool m_any = false;
    std::string m_lastTime;
};

} // namespace

// ---- the file as it comes -------------------------------------------------------------------

class RecordingReader::Parser
{
public:
    explicit Parser(qsizetype memoryBytes) : m_changes(memoryBytes) {}

    // Splits the bytes at '\n' and keeps a line without its end in m_partial until the next call.
    // After an error each call returns false at once.
    bool feed(const char *data, qsizetype size)
    {
        if (!m_error.message.isEmpty())
            return false;
        while (size > 0) {
            const auto *end = static_cast<const char *>(std::memchr(data, '\n', size_t(size)));
            const qsizetype piece = end ? end - data : size;
            // The length is checked before appending, so m_partial never grows past kLongestLine;
            // the error names the line being read.
            if (m_partial.size() + piece > kLongestLine) {
                m_error = {m_lines + 1, QStringLiteral("the line is longer than %1 bytes: it is "
                                                       "no recording's")
                                            .arg(kLongestLine)};
                return false;
            }
            if (!end) {
                m_partial.append(data, piece);
                return true;
            }
            bool ok = true;
            // A line wholly within this piece is parsed in place, without a copy.
            if (m_partial.isEmpty()) {
                ok = line(Text(data, size_t(piece)));
            } else {
                m_partial.append(data, piece);
                ok = line(Text(m_partial.constData(), size_t(m_partial.size())));
                m_partial.resize(0);
            }
            if (!ok)
                return false;
            // Steps past the newline as well as the line.
            data += piece + 1;
            size -= piece + 1;
        }
        return true;
    }

    // A last line without '\n' is parsed here. If no non-blank line ever came, there is no reader
    // and the file counts as empty.
    std::optional<Recording> finish()
    {
        if (!m_error.message.isEmpty())
            return std::nullopt;
        if (!m_partial.isEmpty() && !line(Text(m_partial.constData(), size_t(m_partial.size()))))
            return std::nullopt;
        // Gives the buffer's memory back.
        m_partial = QByteArray();
        const bool whole = m_vcd   ? m_vcd->finish(m_lines, m_error)
                           : m_csv ? m_csv->finish(m_lines, m_error)
                                   : false;
        if (!m_vcd && !m_csv)
            m_error = {0, QStringLiteral("the file is empty")};
        if (!whole)
            return std::nullopt;
        std::optional<Recording> recording = m_changes.finish();
        if (!recording)
            m_error = {0, m_changes.failure(), true};
        return recording;
    }

    const RecordingError &error() const { return m_error; }

private:
    // Every line is counted, blank ones too, so messages give the file's line numbers; the format
    // is chosen at the first non-blank line.
    bool line(Text text)
    {
        ++m_lines;
        if (!m_vcd && !m_csv) {
            const Text first = trimmed(text);
            if (first.empty())
                return true;
            if (first.front() == '$')
                m_vcd.emplace(m_changes);
            else
                m_csv.emplace(m_changes);
        }
        const bool ok =
            m_vcd ? m_vcd->line(text, m_lines, m_error) : m_csv->line(text, m_lines, m_error);
        // A store failure during the line ends reading even when the reader accepted it.
        if (ok && !m_changes.failure().isEmpty()) {
            m_error = {0, m_changes.failure(), true};
            return false;
        }
        return ok;
    }

    Changes m_changes;
    std::optional<VcdReader> m_vcd;
    std::optional<CsvReader> m_csv;
    QByteArray m_partial; // a line whose end has not come yet
    qint64 m_lines = 0;
    RecordingError m_error;
};

RecordingReader::RecordingReader(qsizetype memoryBytes)
    : m_parser(std::make_unique<Parser>(memoryBytes))
{
}

RecordingReader::~RecordingReader() = default;

bool RecordingReader::feed(const char *data, qsizetype size)
{
    return m_parser->feed(data, size);
}

std::optional<Recording> RecordingReader::finish()
{
    return m_parser->finish();
}

const RecordingError &RecordingReader::error() const
{
    return m_parser->error();
}

std::optional<Recording> readRecording(QIODevice &in, RecordingError &error)
{
    RecordingReader reader;
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(piece.data(), piece.size());
        if (got < 0) {
            error = {0, QStringLiteral("it cannot be read: %1").arg(in.errorString()), true};
            return std::nullopt;
        }
        if (got == 0)
            break;
        // After a parse error the loop stops early; finish() then returns nothing and error()
        // carries the message.
        if (!reader.feed(piece.constData(), qsizetype(got)))
            break;
    }
    std::optional<Recording> recording = reader.finish();
    error = reader.error();
    return recording;
}
