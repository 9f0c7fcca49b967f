// Follows one card of the shared simulated bench through the bench's event ring, without opening
// it: every event that concerns the card, in order, with the lines and port directions it leaves
// behind, and every run of events that the ring dropped before they were read.
#pragma once

#include <karvex/qlib32sim.h>

#include <QElapsedTimer>
#include <cstdint>
#include <functional>

class BenchFollower
{
public:
    explicit BenchFollower(uint32_t deviceIndex) : m_index(deviceIndex) {}

    // What a read of the card gives on its 24 lines, from what the events said; the same rules
    // as the simulator's.
    struct Lines
    {
        bool attached = false;
        uint32_t inputs = 0;
        uint32_t stuck = 0;
        uint32_t latch = 0;
        uint32_t mask = 0; // port directions, bit p = 1: port p is an output

        uint32_t levels() const;
        // Applies one event of this card (or of the whole bench); false when it is not one.
        bool apply(const QSimEvent &event, uint32_t deviceIndex);
    };

    // Takes the card's state as it is now and starts after the newest event.
    void start();
    const Lines &lines() const { return m_lines; }

    using EventHandler = std::function<void(const QSimEvent &event, const Lines &after)>;
    using GapHandler = std::function<void(uint64_t first, uint64_t count)>;
    // Reads every event made since the last call, in order: this card's go to onEvent with the
    // lines after it; a run that the ring no longer holds goes to onGap.
    void poll(const EventHandler &onEvent, const GapHandler &onGap);
    // Sequence number of the next event to be read.
    uint64_t next() const { return m_next; }

private:
    uint32_t m_index;
    Lines m_lines;
    uint64_t m_next = 1;
    // Since when the next event has been announced but not readable; a program that died in
    // the middle of writing it never finishes it.
    QElapsedTimer m_unreadable;
};
