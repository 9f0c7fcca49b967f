// Turns a card's running count of writes into writes per second over the last second, so that a
// program writing faster than the eye can follow shows as one steady figure.
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <deque>

class TWriteRate
{
public:
    // How far back the rate looks.
    static constexpr qint64 WindowMs = 1000;

    // The count as read at time nowMs (milliseconds on any steady clock). A count that went
    // down belongs to a card plugged in afresh or a bench reset: the rate starts over.
    void sample(qint64 nowMs, uint64_t count);

    // Writes per second between the oldest and the newest sample in the window; 0 until two
    // samples lie apart.
    double perSecond() const;

    void clear() { m_samples.clear(); }

private:
    struct Sample
    {
        qint64 ms;
        uint64_t count;
    };
    std::deque<Sample> m_samples;
};
