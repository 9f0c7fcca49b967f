// A recording of a card's lines over time, to be played back onto a card's outside levels: read
// from a value change dump as `karvex probe --vcd` writes it (wires bit0 to bit23, or the vector
// lines), or from CSV rows of seconds,value. Read whole before anything is played, so that a
// mistake anywhere in the file stops the playback before it starts.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

class QIODevice;

struct RecordedChange
{
    int64_t ns;     // from the start of the recording
    uint32_t value; // the levels of the lines in known
    uint32_t known; // the lines the recording drives from here on; the others keep their levels

    bool operator==(const RecordedChange &) const = default;
};

struct Recording
{
    QList<RecordedChange> changes; // in time order, at most one a time
    int64_t lengthNs = 0;          // the last time the recording names: where a loop starts over
    uint32_t lines = 0;            // every line that the recording drives at some time
};

// What is wrong with a file, and on which of its lines (from 1; 0 when no line is to blame).
struct RecordingError
{
    qint64 line = 0;
    QString message;
};

// Reads a VCD file (it starts with a $ command) or CSV rows. A VCD time stamp counts in the
// file's $timescale (1 ns when it names none); a line that is x is left to the levels it had,
// one that is z floats up to 1 as the card's pulled-up inputs do. CSV rows are "seconds,value"
// with a value of 0x and hex digits or decimal digits up to 0xFFFFFF; blank lines, lines that
// start with # and a first row of words (a header) are passed over.
std::optional<Recording> readRecording(QIODevice &in, RecordingError &error);
