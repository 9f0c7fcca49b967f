// Writes what a card's lines and port directions do as a value change dump (VCD), the format
// that GTKWave and PulseView open: time in microseconds, one single-bit wire per line (bit0 to
// bit23) and one per port direction (dir0 to dir2, 1 = output), and on request the 24 lines as one
// vector too. Single bits by default, because some readers stop at the first vector value.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <utility>

// A file descriptor that its owner closes: on every way out, or at close() where the caller
// wants to know whether closing lost what was written.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // Closes it now: 0, or the errno of a close that failed.
    int close();

private:
    int m_fd = -1;
};

class VcdWriter
{
public:
    VcdWriter() = default;
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Makes the file, or empties a regular file that is there; refuses anything else that the
    // path leads to (a symbolic link, a device, a pipe, a folder) and any bench file of the
    // simulated bench, which it must never empty. On failure error says why.
    bool create(const QString &path, QString &error);

    // A GTKWave save file for a capture: opened (made or emptied) under the same rules as
    // create(), before recording, and written once the capture's length is known: the lines, then
    // the ports' directions on show, the whole capture in view, and the capture named by its
    // absolute path. writeSaveFile closes the file in any case.
    static FileDescriptor openSaveFile(const QString &path, QString &error);
    static bool writeSaveFile(FileDescriptor file, const QString &savePath, const QString &vcdPath,
                              int card, bool bus, int64_t microseconds, QString &error);

    // The declarations and the values at time 0.
    void begin(int card, const QString &bench, uint32_t lines, uint32_t mask, bool bus);
    // The wires that differ from what was written last, at microsecond time. Times only grow:
    // a change at or before the latest one is written a microsecond after it, so that no value
    // is lost to a reader that keeps the last value of each time.
    void change(int64_t microseconds, uint32_t lines, uint32_t mask);
    // The closing time stamp, so that the last values have a length. Buffered like every
    // other record: flush() writes it.
    void writeEndTime(int64_t microseconds);
    // Writes what is buffered; false, with error set, once writing has failed. A write that
    // failed part way leaves the file ending with the last whole line, so that what came before
    // stays a readable record.
    bool flush(QString &error);

private:
    void put(const QByteArray &bytes);

    FileDescriptor m_file;
    QString m_path;
    QByteArray m_buffer;
    int64_t m_written = 0;    // bytes in the file
    int64_t m_wholeLines = 0; // of which up to the last line's end
    int m_errno = 0;          // why writing failed, 0 while it has not
    bool m_bus = false;
    uint32_t m_lines = 0;
    uint32_t m_mask = 0;
    int64_t m_time = 0;
};
