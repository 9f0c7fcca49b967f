// Follows one card of the shared simulated bench through the bench's event ring, without opening
// it: every event that concerns the card, in order, with the lines and port directions it leaves
// behind, every run of events that the ring dropped before they were read, and whatever in the
// ring cannot have been made by the card library (a damaged bench).
#pragma once

#include "cardstate.h"

#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <functional>

// The clock of the bench's event times (CLOCK_MONOTONIC), in nanoseconds.
uint64_t monotonicNs();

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
    using DamageHandler = std::function<void(const QString &what)>;
    // Reads every event made since the last call, in order: this card's go to onEvent with the
    // card's state after it; a run that the ring no longer holds goes to onGap; a head or an
    // entry that cannot be right goes to onDamage, saying what is wrong, and is passed over: a
    // head that went back is followed from where it is now, one past the last number there can
    // be is waited out, an entry is skipped.
    void poll(const EventHandler &onEvent, const GapHandler &onGap, const DamageHandler &onDamage);
    // Sequence number of the next event to be read.
    uint64_t next() const { return m_next; }

private:
    // The head as it is now, when it can be right.
    bool readHead(uint64_t &head, const DamageHandler &onDamage);

    uint32_t m_index;
    karvex::CardState m_card;
    uint64_t m_next = 1;
    uint64_t m_head = 0; // the newest head seen: heads never go back
    // Since when the next event has been announced but not readable; a program that died in
    // the middle of writing it never finishes it. Every event up to m_unreadableUpTo was
    // announced by then.
    QElapsedTimer m_unreadable;
    uint64_t m_unreadableUpTo = 0;
};
