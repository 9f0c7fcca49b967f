// A recording of a card's lines over time, to be played back onto a card's outside levels: read
// from a value change dump as `karvex probe --vcd` writes it (wires bit0 to bit23, or the vector
// lines), or from CSV rows of seconds,value. Read piece by piece as it arrives, and whole before
// anything is played, so that a mistake anywhere in the file stops the playback before it starts;
// its changes are kept compactly, and on disk once they outgrow a few megabytes, so that a long
// recording costs little memory.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class QIODevice;
class QTemporaryFile;

struct RecordedChange
{
    int64_t ns;     // from the start of the recording
    uint32_t value; // the levels of the lines in known
    uint32_t known; // the lines the recording drives from here on; the others keep their levels

    bool operator==(const RecordedChange &) const = default;
};

// The changes of a recording in time order, written once and then read from the first as often as
// a loop asks. A change takes a few bytes (the time since the one before, its levels, its lines
// when they differ from the one before); past memoryBytes they go to an unnamed temporary file.
class ChangeStore
{
public:
    static constexpr qsizetype kMemoryBytes = qsizetype(4) << 20;

    explicit ChangeStore(qsizetype memoryBytes = kMemoryBytes);
    ~ChangeStore();
    ChangeStore(ChangeStore &&) noexcept;
    ChangeStore &operator=(ChangeStore &&) noexcept;

    // Keeps one more change, no earlier than the last; false, with errorString() set, when the
    // temporary file cannot be made or written.
    bool append(const RecordedChange &change);
    // Ends the writing (at the first call) and goes back to the first change; false when what
    // was kept cannot be written out.
    bool rewind();
    // The next change since the last rewind; false at the end, and on a failed read of the
    // temporary file, with errorString() set.
    bool next(RecordedChange &change);

    quint64 size() const { return m_count; }
    bool onDisk() const { return m_file != nullptr; }
    QString errorString() const { return m_error; }

private:
    bool flush();
    bool fill();

    qsizetype m_memoryBytes;
    QByteArray m_bytes; // all of them while in memory; a piece being written or read once on disk
    std::unique_ptr<QTemporaryFile> m_file;
    quint64 m_count = 0;
    bool m_writing = true;
    int64_t m_writtenNs = 0;
    uint32_t m_writtenKnown = 0;
    // Reading: where in m_bytes, what the file still holds, the last change read.
    qsizetype m_at = 0;
    qint64 m_fileLeft = 0;
    int64_t m_readNs = 0;
    uint32_t m_readKnown = 0;
    quint64 m_read = 0;
    QString m_error;
};

struct Recording
{
    ChangeStore changes;  // in time order, at most one a time; rewound
    int64_t lengthNs = 0; // the last time the recording names: where a loop starts over
    uint32_t lines = 0;   // every line that the recording drives at some time
};

// What is wrong with a file, and on which of its lines (from 1; 0 when no line is to blame).
// onMachine: the file is not to blame, the machine could not keep its changes.
struct RecordingError
{
    qint64 line = 0;
    QString message;
    bool onMachine = false;
};

// Reads a VCD file (it starts with a $ command) or CSV rows, as the bytes come. A VCD time stamp
// counts in the file's $timescale (1 ns when it names none); a line that is x is left to the levels
// it had, one that is z floats up to 1 as the card's pulled-up inputs do. CSV rows are
// "seconds,value" with a value of 0x and hex digits or decimal digits up to 0xFFFFFF; blank lines,
// lines that start with # and a first row of words (a header) are passed over. A line longer than
// kLongestLine bytes is no recording's: it is refused, and nothing of it is kept.
class RecordingReader
{
public:
    static constexpr qsizetype kLongestLine = qsizetype(1) << 20;

    explicit RecordingReader(qsizetype memoryBytes = ChangeStore::kMemoryBytes);
    ~RecordingReader();
    RecordingReader(const RecordingReader &) = delete;
    RecordingReader &operator=(const RecordingReader &) = delete;

    // The next bytes of the file; false once it holds a mistake (error() says which and where).
    bool feed(const char *data, qsizetype size);
    // The end of the file: the recording, or nothing with error() set.
    std::optional<Recording> finish();
    const RecordingError &error() const;

private:
    class Parser;
    std::unique_ptr<Parser> m_parser;
};

// The whole of a device, read in pieces.
std::optional<Recording> readRecording(QIODevice &in, RecordingError &error);
