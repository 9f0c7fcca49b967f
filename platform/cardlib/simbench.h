// The simulated bench: eight card slots and a ring of timestamped events in one block of memory,
// either mapped from a file in the user's runtime folder, so that every program of the user works
// on the same cards, or kept inside one process. Every field is a lock-free atomic: a program
// writing at full speed and a panel reading the same cards never wait for each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <karvex/qlib32sim.h>

namespace simbench {

constexpr uint32_t kSlots = QAPI_MAX_CARDS;
// The sizes the card library's control header promises its callers.
constexpr uint32_t kEventCapacity = QSIM_EVENT_CAPACITY;
static_assert((kEventCapacity & (kEventCapacity - 1)) == 0,
              "a power of two: an event's slot is its number's low bits");
constexpr std::size_t kNameMax = QSIM_BENCH_NAME_MAX;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// One card slot. Only the program named in holder changes latch and mask; anyone may change the
// rest (a panel plugs cards in and drives their inputs).
struct alignas(64) Card
{
    std::atomic<uint32_t> attached;
    std::atomic<uint32_t> inputLevels;
    std::atomic<uint32_t> stuckLow;
    std::atomic<uint32_t> latch;
    std::atomic<uint32_t> mask;
    std::atomic<uint64_t> holder;     // see holderWord
    std::atomic<uint64_t> nameHolder; // the holder word whose name is in name; 0 while written
    std::atomic<uint64_t> name[2];    // program name, NUL-padded, at most 15 characters
    std::atomic<uint64_t> reads;
    std::atomic<uint64_t> writes;
};

// One entry of the event ring, guarded by its own sequence word: a writer marks it busy, fills
// it, then publishes the number; a reader keeps what it read only if the number held still.
struct Event
{
    std::atomic<uint64_t> seq; // 0: never written; kBusy set: being written
    std::atomic<uint64_t> timeNs;
    std::atomic<uint32_t> kind;
    std::atomic<uint32_t> card;
    std::atomic<uint32_t> value;
    std::atomic<uint32_t> extra;
    std::atomic<uint32_t> pid;
    std::atomic<uint32_t> check; // mix of all fields: catches an entry filled by two lapped writers
};

// The whole bench as it lies in memory and in the bench file. The first three words let a
// program recognise a file made by another version before it maps the rest.
struct Layout
{
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    alignas(64) std::atomic<uint64_t> eventHead; // number of the newest event claimed; 0: none
    Card cards[kSlots];
    Event events[kEventCapacity];
};

// Gives the card in the slot the state of one fresh from the box and counts its reads and writes
// afresh; whether it is attached and who holds it stay as they are.
void freshCard(Card &c);

constexpr uint32_t kMagic = 0x4258564Bu; // "KVXB" in the file's first bytes
constexpr uint32_t kVersion = 1;

// An entry's sequence word while its writer fills it; numbers themselves stay below.
constexpr uint64_t kBusy = uint64_t(1) << 63;
static_assert(kBusy == QSIM_EVENT_NUMBER_LIMIT);

// The check word of an entry: a mix of all its fields.
inline uint32_t checkOf(uint64_t seq, uint64_t timeNs, uint32_t kind, uint32_t card, uint32_t value,
                        uint32_t extra, uint32_t pid)
{
    uint64_t h = seq * 0x9E3779B97F4A7C15u ^ timeNs;
    h = (h ^ (uint64_t(kind) << 32 | card)) * 0xFF51AFD7ED558CCDu;
    h = (h ^ (uint64_t(value) << 32 | extra)) * 0xC4CEB9FE1A85EC53u;
    h ^= pid;
    h ^= h >> 29;
    return uint32_t(h ^ (h >> 32));
}

// The program this process is: its pid (below 2^22 on Linux) and above it the low 24 bits of its
// start time in clock ticks since boot, so that a new process that inherits the pid of an ended
// holder is not taken for it.
struct Identity
{
    uint32_t pid = 0;
    uint64_t who = 0;
    uint64_t name[2] = {0, 0};
};
// A holder's name fits the library's QSimHolderInfo with its terminating NUL.
static_assert(sizeof(Identity::name) == sizeof(QSimHolderInfo::name));
static_assert(sizeof(Card::name) == sizeof(QSimHolderInfo::name));
const Identity &self();
uint32_t pidOf(uint64_t who);
// True when the program named by who has ended, or its pid now belongs to another program.
bool holderGone(uint64_t who);

// A card's holder word: who holds it (0 when free) in the low 46 bits and the card's generation
// in the top 18. The generation moves on with every open, close and reset, so that old handles
// die; as one word, checking a handle and every change of holder are single atomic steps.
constexpr int kGenerationShift = 46;
constexpr uint64_t kWhoMask = (uint64_t(1) << kGenerationShift) - 1;
inline uint64_t whoOf(uint64_t holderWord)
{
    return holderWord & kWhoMask;
}
inline uint32_t generationOf(uint64_t holderWord)
{
    return uint32_t(holderWord >> kGenerationShift);
}
inline uint64_t holderWord(uint64_t who, uint32_t generation)
{
    return uint64_t(generation) << kGenerationShift | who; // the generation wraps in 18 bits
}

// A mapped bench and how it was reached.
struct Mapping
{
    Layout *layout = nullptr;
    int fd = -1;      // the bench file, kept open to tell whether its name still leads to it
    std::string name; // "private" for a bench inside the process
    std::string path; // empty for a private bench
};

bool validName(std::string_view name);
// A fresh bench inside this process, card 1 attached or none.
Mapping mapPrivate(bool withCard);
// The named bench, made when it does not exist yet. On failure, layout is null and problem holds
// one line saying what is wrong and what to do about it.
Mapping mapShared(std::string_view name, std::string &problem);
void unmap(Mapping &mapping);

// A shared bench's file under a running program: touching a page past the end of a file that was
// cut short raises SIGBUS, which would kill the program. mapShared installs a handler that answers
// such a fault in a bench mapping by putting zeroed memory in its place (see empty) and passes
// every other SIGBUS on to the handler or default action that was there before.
//
// Counts the mappings so rescued, so that a caller can tell cheaply that one was.
uint32_t rescues();
// True when the handler has emptied this mapping.
bool cutShort(const Mapping &mapping);
// Why the file of a shared bench no longer holds the bench that is mapped ("cut short",
// "deleted", "replaced by another file", "overwritten"); null while it does, and for a private
// bench.
const char *whyGone(const Mapping &mapping);
// Puts zeroed memory of this process's own in place of the mapping, at the same address and in
// one step, so that every pointer into it stays good and a thread in the middle of a call carries
// on safely: the process is then on a bench with no card.
void empty(Mapping &mapping);
// True when fd is the bench file open as benchFd (-1: none), or any file that starts with a
// bench's magic.
bool isBenchFile(int fd, int benchFd);

// Appends an event stamped with CLOCK_MONOTONIC and this process's pid; gives the stamp.
uint64_t publish(Layout &bench, uint32_t kind, uint32_t card, uint32_t value, uint32_t extra);

// False when event seq is no longer kept, not written yet or being written right now.
bool readEvent(const Layout &bench, uint64_t seq, QSimEvent &out);

} // namespace simbench
