// Follows one card of the shared simulated bench through the bench's event ring, without opening
// it: every event that concerns the card, in order, with the lines and port directions it leaves
// behind, and every run of events that the ring dropped before they were read.
#pragma once

#include "cardstate.h"

#include <QElapsedTimer>
#include <cstdint>
#include <functional>

class BenchFollower
{
public:
    explicit BenchFollower(uint32_t deviceIndex) : m_index(deviceIndex) {}

    // Takes the card's state as it is now and starts after the newest event.
    void start();
    // The card as the events so far left it.
    const karvex::CardState &card() const { return m_card; }

    using EventHandler =
        std::function<void(const QSimEvent &event, const karvex::CardState &after)>;
    using GapHandler = std::function<void(uint64_t first, uint64_t count)>;
    // Reads every event made since the last call, in order: this card's go to onEvent with the
    // card's state after it; a run that the ring no longer holds goes to onGap.
    void poll(const EventHandler &onEvent, const GapHandler &onGap);
    // Sequence number of the next event to be read.
    uint64_t next() const { return m_next; }

private:
    uint32_t m_index;
    karvex::CardState m_card;
    uint64_t m_next = 1;
    // Since when the next event has been announced but not readable; a program that died in
    // the middle of writing it never finishes it.
    QElapsedTimer m_unreadable;
};
