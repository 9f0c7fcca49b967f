// One card opened for Python through the card service: its reads and writes go straight from
// the calling thread to the card library (no event loop), under the service's rules; its changes
// come through the watching thread (Watching.h). Where that thread reads the card itself (the
// vendor's library), it reads through the service too, and one mutex per card keeps its reads and
// Python's calls apart: the card library is never called for one card from two threads at once.
#pragma once

#include "CardService.h"
#include "Watching.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>

namespace karvex::python {

class PyCard
{
public:
    PyCard(int card, bool check, bool readOnly, const QString &language);
    ~PyCard();
    PyCard(const PyCard &) = delete;
    PyCard &operator=(const PyCard &) = delete;

    int number() const { return m_number; }
    bool closed() const { return !m_service; }
    bool readOnly() const { return m_readOnly; }
    void close();

    uint32_t read();
    void write(const pybind11::int_ &word);
    int line(const pybind11::int_ &line);
    void setLine(const pybind11::int_ &line, const pybind11::int_ &level);
    void set(const pybind11::dict &levels);
    pybind11::tuple directions();
    void setDirection(const pybind11::int_ &port, const pybind11::str &direction);
    uint32_t latch();

    // A watch of these lines and edges, from now on.
    std::shared_ptr<Subscription> subscribe(uint32_t lines, bool rising, bool falling);
    // Raises CardPulled for a watch whose card went.
    [[noreturn]] void wentAway();

    // Whether watches read the card at an interval rather than follow the bench's ring: always
    // with the vendor's library; on the simulated bench only when a test asks, for cards watched
    // from then on.
    static bool readsAtInterval();
    static void setReadsAtInterval(bool on);

    // Whether this program has the card open.
    static bool isOpen(int card);
    // How many cards Python holds open now: the bench may change only while none is.
    static int openCount();
    // Closes every card still open (the fixture's end of a test).
    static void closeAll();

private:
    uint32_t readNow();
    CardService::State live();
    void available();
    void refused(CardService::Result result, const QString &what);

    int m_number;
    bool m_readOnly;
    // Held around every call of m_service, by Python's thread and the follower; recursive because
    // Python code may run while it is held (an exception made, a finalizer the collector runs) and
    // call this card again.
    std::recursive_mutex m_calls;
    std::unique_ptr<CardService> m_service;
    std::unique_ptr<CardFollower> m_follower;
    uint64_t m_followed = 0; // m_opened when the follower was made
    uint64_t m_opened = 0;   // counts the openings, the first and every one after a pull
};

} // namespace karvex::python
