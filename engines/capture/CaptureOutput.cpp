/*
 * Turns the events of one followed card into one of three outputs: printed text lines, JSON
 * objects, or a VCD waveform file with an optional save file. Each output is first given begin,
 * with the card's starting lines and direction mask, then change for each event, with the lines
 * and mask it leaves. A VCD output comes only from open, which reports a file it cannot create,
 * and needs end with the final time to finish its files. Times arrive in nanoseconds: text and
 * JSON show seconds, VCD gets microseconds.
 */
#include "CaptureOutput.h"

#include "Values.h"

#include <QJsonArray>

namespace {

// "in" or "out" for ports 0, 1 and 2 of a direction mask.
QStringList directionWords(uint32_t mask)
{
    QStringList words;
    // Bit n set makes port n an output; mask 5 (binary 101) gives out, in, out.
    for (int port = 0; port < karvex::kPortsPerCard; ++port)
        words.append(mask & (1u << port) ? QStringLiteral("out") : QStringLiteral("in"));
    return words;
}

QString directionsText(uint32_t mask)
{
    return directionWords(mask).join(QLatin1Char(','));
}

QJsonArray directionsJson(uint32_t mask)
{
    return QJsonArray::fromStringList(directionWords(mask));
}

// What the event itself carried, for the printed line.
QString detailOf(const QSimEvent &event)
{
    // Only these kinds carry a value worth printing; any other kind adds nothing, so its line
    // shows just the event name.
    switch (event.kind) {
    case QSIM_EV_WRITE:
    case QSIM_EV_INPUTS:
    case QSIM_EV_STUCK:
        return QLatin1Char(' ') + hexLines(event.value);
    case QSIM_EV_DIRECTION:
        return QLatin1Char(' ') + directionsText(event.value);
    default:
        return QString();
    }
}

double seconds(int64_t ns)
{
    // 1500000 ns gives 0.0015 s; the text output prints it as 0.001500.
    return double(ns) / 1e9;
}

} // namespace

QString captureEventName(uint32_t kind)
{
    switch (kind) {
    case QSIM_EV_WRITE:
        return QStringLiteral("write");
    case QSIM_EV_DIRECTION:
        return QStringLiteral("direction");
    case QSIM_EV_OPEN:
        return QStringLiteral("open");
    case QSIM_EV_CLOSE:
        return QStringLiteral("close");
    case QSIM_EV_ATTACH:
        return QStringLiteral("attach");
    case QSIM_EV_DETACH:
        return QStringLiteral("detach");
    case QSIM_EV_INPUTS:
        return QStringLiteral("inputs");
    case QSIM_EV_STUCK:
        return QStringLiteral("stuck");
    case QSIM_EV_RESET:
        return QStringLiteral("reset");
    default:
        // A kind not listed still appears, by its number, e.g. "event 42".
        return QStringLiteral("event %1").arg(kind);
    }
}

void TextOutput::begin(const CaptureStart &start)
{
    m_sink(QStringLiteral("0.000000 start lines %1 directions %2")
               .arg(hexLines(start.lines), directionsText(start.mask)));
}

void TextOutput::change(int64_t ns, const QSimEvent &event, uint32_t lines, uint32_t)
{
    m_sink(QStringLiteral("%1 pid %2 %3%4 lines %5")
               .arg(QString::number(seconds(ns), 'f', 6))
               .arg(event.pid)
               .arg(captureEventName(event.kind), detailOf(event), hexLines(lines)));
}

void JsonOutput::begin(const CaptureStart &start)
{
    // The start line is time zero; later times count from there.
    m_sink({{QStringLiteral("time"), 0.0},
            {QStringLiteral("event"), QStringLiteral("start")},
            {QStringLiteral("card"), start.card},
            {QStringLiteral("bench"), start.bench},
            {QStringLiteral("lines"), hexLines(start.lines)},
            {QStringLiteral("directions"), directionsJson(start.mask)}});
}

void JsonOutput::change(int64_t ns, const QSimEvent &event, uint32_t lines, uint32_t mask)
{
    // Unlike the text line, each object carries the sequence number and the event's raw value as a
    // number.
    m_sink({{QStringLiteral("time"), seconds(ns)},
            {QStringLiteral("seq"), qint64(event.seq)},
            {QStringLiteral("pid"), qint64(event.pid)},
            {QStringLiteral("event"), captureEventName(event.kind)},
            {QStringLiteral("value"), qint64(event.value)},
            {QStringLiteral("lines"), hexLines(lines)},
            {QStringLiteral("directions"), directionsJson(mask)}});
}

void JsonOutput::gap(uint64_t first, uint64_t count)
{
    m_sink({{QStringLiteral("event"), QStringLiteral("gap")},
            {QStringLiteral("first"), qint64(first)},
            {QStringLiteral("lost"), qint64(count)}});
}

std::unique_ptr<VcdOutput> VcdOutput::open(const QString &vcdPath, const QString &savePath,
                                           bool bus, QString &error)
{
    // On either failure the partly built output is freed as the pointer leaves scope, and nullptr
    // comes back with error set.
    std::unique_ptr<VcdOutput> output(new VcdOutput);
    QString why;
    if (!output->m_vcd.create(vcdPath, why)) {
        error = QStringLiteral("cannot write %1: %2").arg(vcdPath, why);
        return nullptr;
    }
    // An empty save path means no save file is made or written at end.
    if (!savePath.isEmpty()) {
        output->m_saveFile = VcdWriter::openSaveFile(savePath, why);
        if (!output->m_saveFile.isOpen()) {
            error = QStringLiteral("cannot write %1: %2").arg(savePath, why);
            return nullptr;
        }
    }
    output->m_vcdPath = vcdPath;
    output->m_savePath = savePath;
    output->m_bus = bus;
    return output;
}

void VcdOutput::begin(const CaptureStart &start)
{
    m_card = start.card;
    m_vcd.begin(start.card, start.bench, start.lines, start.mask, m_bus);
}

void VcdOutput::change(int64_t ns, const QSimEvent &, uint32_t lines, uint32_t mask)
{
    // Integer division truncates to whole microseconds: 1999 ns becomes 1.
    m_vcd.change(ns / 1000, lines, mask);
}

bool VcdOutput::flush(QString &error)
{
    return m_vcd.flush(error);
}

QStringList VcdOutput::end(int64_t ns)
{
    m_vcd.writeEndTime(ns / 1000);
    QStringList problems;
    QString writeError;
    if (!m_vcd.flush(writeError))
        problems.append(writeError);
    // What the capture holds stays readable when writing it failed: it gets its view too.
    QString saveError;
    // The save file is written even after a failed flush, and both problems are kept, so the
    // caller sees every failure at once.
    if (m_saveFile.isOpen() &&
        !VcdWriter::writeSaveFile(std::move(m_saveFile), m_savePath, m_vcdPath, m_card, m_bus,
                                  ns / 1000, saveError))
        problems.append(QStringLiteral("writing %1 failed: %2").arg(m_savePath, saveError));
    // An empty list means the capture and its save file were both written.
    return problems;
}
