// Fuzz target: any sequence of operations on up to two card components of one owner, on a private
// simulated bench. Property writes as a program or a stored window makes them (card numbers and
// enumeration values out of range included), reads and writes of the lines, cancel requests, the
// end-of-load step, cards plugged in, pulled and broken in between, components and their owner
// freed. Operations also run while a box of a component is open and in its message rounds, as a
// program's handlers would, nested up to a fixed depth. After every top-level step the library
// calls so far must be sound, and the handles open must be exactly the ones the components hold.
#include "FakeAppServices.h"
#include "FuzzInput.h"
#include "KarvexProbe.h"
#include <karvex/Karvex.h>
#include <karvex/qlib32sim.h>

#include <QPointer>
#include <QVariant>

#include <array>
#include <cstdlib>
#include <map>
#include <set>

using namespace karvex;

namespace {

constexpr const char *kTarget = "fuzz_karvex";
constexpr int kComponents = 2;
// Steps per input, nested ones included. The step with the most library calls (a search through
// eight cards, each opened and checked) makes about 90, so the log keeps every call of an input.
constexpr int kMaxSteps = 200;
constexpr int kMaxDepth = 4;

void require(bool ok, const char *what)
{
    if (!ok)
        fuzzViolation(kTarget, what);
}

// Follows the library calls in the log and keeps the set of handles that are open.
class HandleLedger
{
public:
    void catchUp()
    {
        const uint32_t count = QSimCallCount();
        require(count <= QSIM_LOG_CAPACITY, "more library calls than the log keeps");
        for (; m_seen < count; ++m_seen) {
            QSimCall call{};
            QSimCallAt(m_seen, &call);
            check(call);
        }
    }
    const std::set<uint32_t> &open() const { return m_open; }
    // A card pulled from its socket takes its handle with it on the bench; the program still
    // holds the handle until it closes it.
    void pulled(uint32_t deviceIndex)
    {
        catchUp();
        for (uint32_t handle : m_open)
            if (m_device[handle] == deviceIndex)
                m_dead.insert(handle);
    }
    // The handles the bench itself still counts as open.
    std::size_t liveCount() const { return m_open.size() - m_dead.size(); }

private:
    bool isOpen(uint32_t handle) const { return m_open.count(handle) == 1; }

    void check(const QSimCall &c)
    {
        const uint32_t handle = c.args[0];
        switch (c.function) {
        case QSIM_OPEN_CARD:
            require(c.args[0] == QAPI_CARD_TYPE_TTL24 && c.args[1] < TKarvex::CardCount,
                    "open with another card type or a device index past the last card");
            if (c.result != 0) {
                require(m_open.insert(c.result).second, "the library gave out a handle twice");
                m_device[c.result] = c.args[1];
            }
            break;
        case QSIM_CLOSE_CARD:
            require(m_open.erase(handle) == 1, "close of a handle that is not open");
            m_dead.erase(handle);
            break;
        case QSIM_GET_CARD_INFO:
            require(c.args[0] == QAPI_CARD_TYPE_TTL24 && c.args[2] == QAPI_CARD_INFO_SIZE,
                    "card information asked for without the card type or the block size");
            break;
        case QSIM_SPECIAL:
            require(isOpen(handle), "directions sent to a handle that is not open");
            require(c.args[1] == QAPI_JOB_PORT_DIRECTIONS && c.args[2] <= QAPI_ALL_PORTS &&
                        c.args[3] == 0,
                    "a direction mask beyond the three port bits");
            break;
        case QSIM_READ_DI32:
            require(isOpen(handle), "read from a handle that is not open");
            break;
        case QSIM_WRITE_DO32:
            require(isOpen(handle), "write to a handle that is not open");
            break;
        default:
            require(false, "a call the library does not have");
        }
    }

    std::set<uint32_t> m_open;
    std::set<uint32_t> m_dead;
    std::map<uint32_t, uint32_t> m_device;
    uint32_t m_seen = 0;
};

// A component that tells the driver when its destruction begins. Handlers may still use it while
// it goes (its message rounds let them run), but nothing may free it a second time.
class WatchedCard : public TKarvex
{
public:
    WatchedCard(QObject *owner, bool &going) : TKarvex(owner), m_going(going) { m_going = false; }
    ~WatchedCard() override { m_going = true; }
    WatchedCard(const WatchedCard &) = delete;
    WatchedCard &operator=(const WatchedCard &) = delete;

private:
    bool &m_going;
};

enum class Op : uint8_t {
    Active,
    Connect,
    Addr,
    AllCmd,
    Port0Cmd,
    Port1Cmd,
    Port2Cmd,
    Test,
    Language,
    Read,
    Write,
    Cancel,
    Loaded,
    FreeCard,
    FreeOwner,
    Plug,
    Stuck,
    Inputs,
    OpenUnchecked,
    Count
};

class Session
{
public:
    explicit Session(FuzzInput &in) : m_in(in)
    {
        m_app.fake.onBox = [this](const FakeBox &, int) { handlersRun(true); };
        m_app.fake.onProcess = [this](int) { handlersRun(false); };
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void run()
    {
        while (!m_in.empty() && m_steps < kMaxSteps) {
            step();
            checkIdle();
            m_app.fake.clear();
        }
        windDown();
    }

private:
    // The component in a place, made (with the owner) when the place is empty.
    TKarvex *card(int which)
    {
        if (!m_cards[which] && !m_ownerGoing) {
            if (!m_owner)
                m_owner = new QObject;
            m_cards[which] = new WatchedCard(m_owner, m_going[which]);
        }
        return m_cards[which];
    }

    bool anyGoing() const
    {
        for (int i = 0; i < kComponents; ++i)
            if (m_cards[i] && m_going[i])
                return true;
        return false;
    }

    void step()
    {
        if (m_steps >= kMaxSteps || m_in.empty())
            return;
        ++m_steps;
        const uint8_t code = m_in.byte();
        const int which = code & 1;
        const auto op = Op((code >> 1) % uint8_t(Op::Count));
        switch (op) {
        case Op::FreeCard:
            if (m_cards[which] && !m_going[which])
                delete m_cards[which].data();
            return;
        case Op::FreeOwner:
            freeOwner();
            return;
        case Op::Plug: {
            const uint8_t b = m_in.byte();
            if (b & 0x10) {
                QSimDetach(b & 0x0F);
                m_ledger.pulled(b & 0x0F);
            } else
                QSimAttach(b & 0x0F);
            return;
        }
        case Op::Stuck: {
            const uint32_t index = m_in.byte() & 0x0F;
            QSimSetStuckLow(index, m_in.u32());
            return;
        }
        case Op::Inputs: {
            const uint32_t index = m_in.byte() & 0x0F;
            QSimSetInputLevels(index, m_in.u32());
            return;
        }
        default:
            break;
        }
        TKarvex *k = card(which);
        if (!k)
            return;
        // Writes go through the property system, as a stored window applies them; enumeration
        // values outside their range are passed on as they are.
        switch (op) {
        case Op::Active:
            k->setProperty("USBportactive", m_in.flag());
            break;
        case Op::Connect:
            k->setProperty("USBportconnect", int(m_in.byte()));
            break;
        case Op::Addr:
            k->setProperty("USBportAddr", m_in.anyInt());
            break;
        case Op::AllCmd:
            k->setProperty("USBPortAllCMD", int(m_in.byte()));
            break;
        case Op::Port0Cmd:
            k->setProperty("USBPort0CMD", int(m_in.byte()));
            break;
        case Op::Port1Cmd:
            k->setProperty("USBPort1CMD", int(m_in.byte()));
            break;
        case Op::Port2Cmd:
            k->setProperty("USBPort2CMD", int(m_in.byte()));
            break;
        case Op::Test:
            k->setProperty("USBportTest", m_in.flag());
            break;
        case Op::Language:
            k->setProperty("USBLanguage", int(m_in.byte()));
            break;
        case Op::Read:
            k->ReadPorts();
            break;
        case Op::Write:
            k->WritePorts(m_in.u32());
            break;
        case Op::Cancel:
            k->CancelProcess();
            break;
        case Op::Loaded:
            k->Loaded();
            break;
        case Op::OpenUnchecked:
            k->OpenWithoutCheck(m_in.anyInt());
            break;
        default:
            break;
        }
    }

    // The owner goes as a window does (its components first, with message rounds between their
    // cards) or at once. Not while a component is already going: freeing it again is the driver's
    // fault, not the component's.
    void freeOwner()
    {
        if (!m_owner || m_ownerGoing || anyGoing())
            return;
        m_ownerGoing = true;
        QObject *owner = m_owner;
        if (m_in.flag())
            TComponent::FreeOwnedComponents(owner, true);
        delete owner;
        m_ownerGoing = false;
    }

    // A handler of the program runs: while a box is open, one byte says how many steps it takes
    // (0 to 2); in message rounds, one byte either keeps the next rounds quiet or runs one step.
    void handlersRun(bool box)
    {
        if (m_winding || m_depth >= kMaxDepth)
            return;
        if (!box && m_quietRounds > 0) {
            --m_quietRounds;
            return;
        }
        if (m_in.empty() || m_steps >= kMaxSteps)
            return;
        const uint8_t b = m_in.byte();
        if (!box && b < 0xC0) {
            m_quietRounds = b;
            return;
        }
        const int steps = box ? b % 3 : 1;
        ++m_depth;
        for (int i = 0; i < steps; ++i)
            step();
        --m_depth;
    }

    void checkIdle()
    {
        m_ledger.catchUp();
        std::set<uint32_t> held;
        for (const QPointer<TKarvex> &k : m_cards) {
            if (!k)
                continue;
            require(!k->USBprocess(), "busy after a step returned");
            require(!k->USBportTest(), "self-test flag set after a step returned");
            require(k->USBportAddr() >= 1 && k->USBportAddr() <= TKarvex::CardCount,
                    "current card number outside 1 to 8");
            for (TKarvex::TQUSBcommand c :
                 {k->USBPortAllCMD(), k->USBPort0CMD(), k->USBPort1CMD(), k->USBPort2CMD()})
                require(c <= TKarvex::qoutput, "a direction command outside the enumeration");
            for (int i = 0; i < TKarvex::CardCount; ++i) {
                const TKarvex::TCardSlot &slot = KarvexProbe::cardSlot(*k, i);
                require(slot.DirectionMask <= 7,
                        "a direction mask beyond the three port bits kept");
                require(!slot.Opened || slot.CardHandle != 0, "a card open without a handle");
                if (slot.CardHandle != 0)
                    require(held.insert(slot.CardHandle).second, "one handle in two slots");
            }
        }
        require(held == m_ledger.open(),
                "open handles that no component holds, or held ones closed");
        require(QSimOpenHandleCount() == m_ledger.liveCount(),
                "the bench counts other open handles than the calls made");
    }

    void windDown()
    {
        m_winding = true;
        if (m_owner) {
            QObject *owner = m_owner;
            TComponent::FreeOwnedComponents(owner, true);
            delete owner;
        }
        m_ledger.catchUp();
        require(m_ledger.open().empty(), "a handle left open after the components were freed");
        require(QSimOpenHandleCount() == 0, "the bench has handles open after the components went");
    }

    FuzzInput &m_in;
    FakeAppScope m_app;
    HandleLedger m_ledger;
    QPointer<QObject> m_owner;
    std::array<QPointer<TKarvex>, kComponents> m_cards;
    std::array<bool, kComponents> m_going{};
    bool m_ownerGoing = false;
    bool m_winding = false;
    int m_steps = 0;
    int m_depth = 0;
    int m_quietRounds = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("KARVEX_BENCH", "private", 1);
    if (!QSimUseBench("private"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    QSimReset();
    // The first byte: which cards are plugged in when the run starts.
    const uint8_t attached = in.byte();
    for (uint32_t i = 0; i < TKarvex::CardCount; ++i)
        if (attached >> i & 1u)
            QSimAttach(i);
    QSimClearCalls();
    Session(in).run();
    return 0;
}
