/*
 * Records each window-system call a component makes instead of performing it. Boxes, processing
 * rounds, sleeps and plain messages are appended to one ordered event list, and box texts and
 * message texts go to lists of their own. The onBox and onProcess callbacks let a test act while
 * the call is in progress.
 */
#include "FakeAppServices.h"

namespace karvex {

int FakeAppServices::ShowMessageBox(const QString &text, const QString &caption, uint32_t flags)
{
    // The number is taken before the append, so it is the new box's index in boxes and the same
    // number onBox receives; the first box is 0.
    const int number = static_cast<int>(boxes.size());
    boxes.append(FakeBox{text, caption, flags});
    events.append(Event{Kind::Box, number});
    if (onBox)
        onBox(boxes.at(number), number);
    // Every box answers Ok, so callers always take the confirmed path.
    return karvex::BoxResult::Ok;
}

void FakeAppServices::ProcessMessages()
{
    // Post-increment: rounds are numbered from 0, and processCount ends equal to the number of
    // rounds.
    const int round = processCount++;
    events.append(Event{Kind::Process, round});
    if (onProcess)
        onProcess(round);
}

void FakeAppServices::Sleep(uint32_t milliseconds)
{
    ++sleepCount;
    // Here the event's index holds the requested milliseconds, not a list position.
    events.append(Event{Kind::Sleep, static_cast<int>(milliseconds)});
}

void FakeAppServices::ShowMessage(const QString &text)
{
    events.append(Event{Kind::Message, static_cast<int>(messages.size())});
    messages.append(text);
}

QList<uint32_t> FakeAppServices::boxFlags() const
{
    QList<uint32_t> flags;
    for (const FakeBox &b : boxes)
        flags.append(b.flags);
    return flags;
}

int FakeAppServices::count(Kind kind) const
{
    int n = 0;
    for (const Event &e : events)
        if (e.kind == kind)
            ++n;
    return n;
}

void FakeAppServices::clear()
{
    boxes.clear();
    messages.clear();
    events.clear();
    // The counters are reset so round numbers restart at 0; onBox and onProcess are kept.
    processCount = 0;
    sleepCount = 0;
}

} // namespace karvex
