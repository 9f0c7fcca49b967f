// Where a probe's capture of a card goes: printed lines, JSON lines or a VCD file, each a small
// module behind one interface, so that a new format is one more module and the probe's loop stays
// as it is. The modules hand their lines to a sink the caller gives, and know no console.
#pragma once

#include "VcdWriter.h"

#include <karvex/qlib32sim.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

// The card as the capture starts.
struct CaptureStart
{
    int card = 0;
    QString bench;
    uint32_t lines = 0;
    uint32_t mask = 0; // port directions, bit n = port n is an output
};

class CaptureOutput
{
public:
    virtual ~CaptureOutput() = default;

    virtual void begin(const CaptureStart &start) = 0;
    // One event of the card, ns nanoseconds after the start, with the lines and directions it
    // left behind.
    virtual void change(int64_t ns, const QSimEvent &event, uint32_t lines, uint32_t mask) = 0;
    // count events from number first that the bench's ring dropped before they were read.
    virtual void gap(uint64_t first, uint64_t count) = 0;
    // Writes what is buffered; false, with error set, once writing has failed.
    virtual bool flush(QString &error)
    {
        (void)error;
        return true;
    }
    // The capture ends ns after the start: what went wrong in writing it, empty when nothing did.
    virtual QStringList end(int64_t ns)
    {
        (void)ns;
        return {};
    }
};

// What happened, as lines such as "0.012345 pid 42 write 0x000055 lines 0x000055".
class TextOutput : public CaptureOutput
{
public:
    using Sink = std::function<void(const QString &line)>;
    explicit TextOutput(Sink sink) : m_sink(std::move(sink)) {}

    void begin(const CaptureStart &start) override;
    void change(int64_t ns, const QSimEvent &event, uint32_t lines, uint32_t mask) override;
    // A gap is a problem, said on standard error by the caller: no line of the capture.
    void gap(uint64_t, uint64_t) override {}

private:
    Sink m_sink;
};

// What happened, one object a line: {"time":..., "event":"write", ...}; a gap is an object too.
class JsonOutput : public CaptureOutput
{
public:
    using Sink = std::function<void(const QJsonObject &object)>;
    explicit JsonOutput(Sink sink) : m_sink(std::move(sink)) {}

    void begin(const CaptureStart &start) override;
    void change(int64_t ns, const QSimEvent &event, uint32_t lines, uint32_t mask) override;
    void gap(uint64_t first, uint64_t count) override;

private:
    Sink m_sink;
};

// The lines and directions through time as a VCD file, and on request a GTKWave save file that
// shows it, written once the capture's length is known.
class VcdOutput : public CaptureOutput
{
public:
    // Makes (or empties) the VCD file and the save file, if one is named, under VcdWriter's
    // rules, before anything is recorded; nullptr with error set ("cannot write FILE: why") when
    // either may not be written.
    static std::unique_ptr<VcdOutput> open(const QString &vcdPath, const QString &savePath,
                                           bool bus, QString &error);

    void begin(const CaptureStart &start) override;
    void change(int64_t ns, const QSimEvent &event, uint32_t lines, uint32_t mask) override;
    // Left out of the file: a reader takes the values as they were until the next change.
    void gap(uint64_t, uint64_t) override {}
    bool flush(QString &error) override;
    QStringList end(int64_t ns) override;

private:
    VcdOutput() = default;

    VcdWriter m_vcd;
    FileDescriptor m_saveFile;
    QString m_vcdPath;
    QString m_savePath;
    bool m_bus = false;
    int m_card = 0;
};

// What an event of the bench's ring is called in the capture ("write", "open", ...).
QString captureEventName(uint32_t kind);
