/*
 * Records a card's lines and port directions as a value change dump and writes a matching GTKWave
 * save file. Both files are opened through openPlainFile, which refuses links, non-regular files
 * and bench files before it empties anything. begin() writes the declarations and the values at
 * time 0. change() and writeEndTime() then add records with strictly rising times. All of these
 * only append to m_buffer, and flush() alone writes it out, so begin must come first and flush
 * last. The save file is separate: a descriptor from openSaveFile goes to writeSaveFile.
 */
#include "VcdWriter.h"

#include <karvex/qlib32sim.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Identifier codes: printable characters from '!' on, one per wire.
char lineCode(int line)
{
    return char('!' + line);
}
char directionCode(int port)
{
    return char('!' + karvex::kLinesPerCard + port);
}
constexpr char kBusCode = char('!' + karvex::kLinesPerCard + karvex::kPortsPerCard);

QByteArray bit(bool on, char code)
{
    // A VCD scalar change, for example bit(true, '!') gives "1!\n".
    return QByteArray(1, on ? '1' : '0') + code + '\n';
}

QByteArray busValue(uint32_t lines)
{
    QByteArray out = "b";
    for (int line = karvex::kLinesPerCard - 1; line >= 0; --line)
        out += (lines >> line) & 1u ? '1' : '0';
    return out + ' ' + kBusCode + '\n';
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    // Close errors are dropped here; a caller that must know them calls close() first, which
    // leaves -1 behind.
    if (m_fd >= 0)
        ::close(m_fd);
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other) {
        // The descriptor already held is closed before the other's is taken, so a move never leaks
        // one; the self-check keeps a self-move from closing its own descriptor.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

int FileDescriptor::close()
{
    const int fd = std::exchange(m_fd, -1);
    // A descriptor that is not open gives 0, as does one that closes without error.
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

namespace {

// Opens path for writing as create() describes; not open, with error set, when it may not be
// written.
FileDescriptor openPlainFile(const QString &path, QString &error)
{
    const QByteArray name = QFile::encodeName(path);
    // No following a link, and no waiting on a pipe that nobody reads.
    FileDescriptor file(
        ::open(name.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file.isOpen()) {
        // ELOOP is what O_NOFOLLOW gives when the last part of the path is a symbolic link.
        error = errno == ELOOP ? QStringLiteral("it is a symbolic link")
                               : QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    const int fd = file.get();
    struct stat st
    {
    };
    // fstat runs on the opened descriptor rather than the path, so the check is of the very file
    // that would be emptied.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = QStringLiteral("it is not a regular file");
        // Returning here destroys file, which closes the descriptor.
        return {};
    }
    // Every program on a bench dies of a bus error at its next touch of an emptied bench file.
    if (QSimIsBenchFile(fd)) {
        error = QStringLiteral("it is a file of the simulated bench, which the programs on it need "
                               "whole");
        return {};
    }
    // Emptied only now that it is known to be a plain file of no bench.
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    // Returned in blocking mode, so that the write loops never see EAGAIN, which they would take
    // as a failure.
    return file;
}

// A string in a save file: quoted, with the quote and the backslash escaped.
QByteArray quoted(const QString &text)
{
    // Works on the UTF-8 bytes: a"b becomes "a\"b".
    QByteArray out = "\"";
    for (const char ch : text.toUtf8()) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + '"';
}

} // namespace

bool VcdWriter::create(const QString &path, QString &error)
{
    // The path is kept even when opening fails, because flush names it in its error message.
    m_path = path;
    m_file = openPlainFile(path, error);
    return m_file.isOpen();
}

FileDescriptor VcdWriter::openSaveFile(const QString &path, QString &error)
{
    return openPlainFile(path, error);
}

bool VcdWriter::writeSaveFile(FileDescriptor file, const QString &savePath, const QString &vcdPath,
                              int card, bool bus, int64_t microseconds, QString &error)
{
    // "card3." matches the "$scope module card3" that begin writes, so the save file's names find
    // the dump's wires.
    const QByteArray scope = "card" + QByteArray::number(card) + '.';
    QByteArray text;
    text += "[*] GTKWave save file written by karvex probe: card " + QByteArray::number(card) +
            ", its 24 lines and its ports' directions\n";
    text += "[dumpfile] " + quoted(QFileInfo(vcdPath).absoluteFilePath()) + '\n';
    text += "[savefile] " + quoted(QFileInfo(savePath).absoluteFilePath()) + '\n';
    text += "[timestart] 0\n";
    text += "[size] 1200 800\n";
    // The whole capture in view. GTKWave's zoom is a power of two; at zoom 0 the wave view of a
    // window this size spans about 3.45 time units (microseconds here).
    if (microseconds > 4) {
        // The 1.02 leaves a margin of 2%. For 1000 microseconds: 1000 * 1.02 / 3.45 is about
        // 295.65, and log2 of that is about 8.21, giving zoom -8.21. Captures of 4 microseconds or
        // less get no zoom line.
        const double zoom = -std::log2(double(microseconds) * 1.02 / 3.45);
        text += '*' + QByteArray::number(zoom, 'f', 6) + " -1";
        for (int marker = 0; marker < 26; ++marker)
            text += " -1";
        text += '\n';
    }
    text += "[signals_width] 200\n";
    text += "[sst_expanded] 1\n";
    text += "[sst_vpaned_height] 200\n";
    if (bus) {
        text += "@22\n"; // hexadecimal, right-justified
        text += scope + "lines[23:0]\n";
    }
    text += "@28\n"; // binary, right-justified: one trace a wire
    for (int line = 0; line < karvex::kLinesPerCard; ++line)
        text += scope + "bit" + QByteArray::number(line) + '\n';
    text += "@200\n-Directions (1 = output)\n@28\n";
    for (int port = 0; port < karvex::kPortsPerCard; ++port)
        text += scope + "dir" + QByteArray::number(port) + '\n';
    text += "[pattern_trace] 1\n[pattern_trace] 0\n";

    qsizetype done = 0;
    int failed = 0;
    // EINTR is retried. A write of 0 bytes counts as EIO, so the loop cannot spin forever.
    while (done < text.size() && failed == 0) {
        const ssize_t n = ::write(file.get(), text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failed = n < 0 ? errno : EIO;
        else
            done += n;
    }
    // The file is closed even after a failed write. A close error is reported only when every
    // write succeeded, because it may mean that written data was lost.
    const int closed = file.close();
    if (failed == 0)
        failed = closed;
    if (failed != 0)
        error = QString::fromLocal8Bit(std::strerror(failed));
    return failed == 0;
}

void VcdWriter::begin(int card, const QString &bench, uint32_t lines, uint32_t mask, bool bus)
{
    // These are the values that change() compares against, so they must be the ones written at
    // time 0.
    m_bus = bus;
    m_lines = lines;
    m_mask = mask;
    m_time = 0;
    QByteArray head;
    head += "$date " + QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + " $end\n";
    head += "$version karvex probe $end\n";
    head += "$comment card " + QByteArray::number(card) + " on the simulated bench " +
            bench.toUtf8() + " $end\n";
    // Times are written as microseconds, the unit change() and writeEndTime() take.
    head += "$timescale 1 us $end\n";
    head += "$scope module card" + QByteArray::number(card) + " $end\n";
    for (int line = 0; line < karvex::kLinesPerCard; ++line)
        head += "$var wire 1 " + QByteArray(1, lineCode(line)) + " bit" + QByteArray::number(line) +
                " $end\n";
    for (int port = 0; port < karvex::kPortsPerCard; ++port)
        head += "$var wire 1 " + QByteArray(1, directionCode(port)) + " dir" +
                QByteArray::number(port) + " $end\n";
    if (bus)
        head += QByteArray("$var wire 24 ") + kBusCode + " lines [23:0] $end\n";
    head += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int line = 0; line < karvex::kLinesPerCard; ++line)
        head += bit((lines >> line) & 1u, lineCode(line));
    for (int port = 0; port < karvex::kPortsPerCard; ++port)
        head += bit((mask >> port) & 1u, directionCode(port));
    if (bus)
        head += busValue(lines);
    head += "$end\n";
    put(head);
}

void VcdWriter::change(int64_t microseconds, uint32_t lines, uint32_t mask)
{
    // Only bits within the card's lines and ports count, so stray high bits never make a record.
    const uint32_t linesChanged = (lines ^ m_lines) & karvex::kAllLines;
    const uint32_t maskChanged = (mask ^ m_mask) & karvex::kAllPorts;
    if (linesChanged == 0 && maskChanged == 0)
        return;
    // With m_time at 100, a change at 150 is stamped 150, while changes at 100 or at 50 are both
    // stamped 101.
    m_time = microseconds > m_time ? microseconds : m_time + 1;
    QByteArray out = '#' + QByteArray::number(qint64(m_time)) + '\n';
    for (int line = 0; line < karvex::kLinesPerCard; ++line)
        if (linesChanged & (1u << line))
            out += bit((lines >> line) & 1u, lineCode(line));
    for (int port = 0; port < karvex::kPortsPerCard; ++port)
        if (maskChanged & (1u << port))
            out += bit((mask >> port) & 1u, directionCode(port));
    // The whole vector is written again whenever any line changes.
    if (m_bus && linesChanged != 0)
        out += busValue(lines);
    m_lines = lines;
    m_mask = mask;
    put(out);
}

void VcdWriter::writeEndTime(int64_t microseconds)
{
    // The same rule as change(), so the closing stamp always follows the last record.
    m_time = microseconds > m_time ? microseconds : m_time + 1;
    put('#' + QByteArray::number(qint64(m_time)) + '\n');
}

void VcdWriter::put(const QByteArray &bytes)
{
    // Nothing reaches the file until flush().
    m_buffer += bytes;
}

bool VcdWriter::flush(QString &error)
{
    qsizetype done = 0;
    // Once a write has failed, later flushes write nothing: they only drop the buffer and return
    // false.
    while (m_errno == 0 && done < m_buffer.size()) {
        const ssize_t n =
            ::write(m_file.get(), m_buffer.constData() + done, size_t(m_buffer.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes counts as EIO, so the loop cannot spin forever.
            m_errno = n < 0 ? errno : EIO;
            // Our own file, checked when it was made: cutting the part line off harms nobody.
            if (m_written != m_wholeLines && ::ftruncate(m_file.get(), m_wholeLines) == 0)
                m_written = m_wholeLines;
            break;
        }
        // Searches backwards from the last byte just written. With m_written 100, done 0 and n 10,
        // a newline at index 6 makes m_wholeLines 107 and m_written 110.
        const qsizetype lineEnd = m_buffer.lastIndexOf('\n', done + n - 1);
        if (lineEnd >= done)
            m_wholeLines = m_written + (lineEnd - done) + 1;
        m_written += n;
        done += n;
    }
    // Cleared on failure too, so a failed flush drops its records rather than writing them again
    // later.
    m_buffer.clear();
    if (m_errno != 0)
        error = QStringLiteral("writing %1 failed: %2")
                    .arg(m_path, QString::fromLocal8Bit(std::strerror(m_errno)));
    return m_errno == 0;
}
