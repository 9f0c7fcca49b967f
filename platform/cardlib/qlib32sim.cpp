// Simulated card library: the six calls and the control interface on the bench in use, plus this
// process's fixed-size log of its calls for tests and benchmarks.
#include <karvex/qlib32sim.h>

#include "simbench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

using karvex::kAllLines;
using simbench::Card;
using simbench::kSlots;
using simbench::Layout;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// What stays with the process whatever bench it works on.
struct Process
{
    std::atomic<Layout *> bench{nullptr};
    std::mutex switching;
    simbench::Mapping mapping;
    // Calls of this process that are working on the bench now, for QSimUseBench to refuse to
    // unmap it under them.
    std::atomic<uint32_t> inside{0};
    // The bench in use has gone from under the program: its file was cut short, deleted,
    // replaced or overwritten. Said once on stderr.
    std::atomic<bool> lost{false};
    // simbench::rescues() when the program last looked: a change means a mapping was cut short.
    std::atomic<uint32_t> rescuesSeen{0};
    // The log and the write counters, for every thread of the process. A lock held for a copy of
    // a few words: the threads of one program rarely call at the same moment, and when they do,
    // each entry must still be whole.
    std::mutex logLock;
    uint32_t callCount = 0;
    uint64_t writeCount = 0;
    uint64_t *writeTimes = nullptr;
    uint32_t writeTimesCapacity = 0;
    uint32_t writeTimesTaken = 0;
    QSimCall log[QSIM_LOG_CAPACITY]{};
};

// Clang before 15 cannot evaluate libstdc++'s std::string constructor at compile time. There the
// process state is made when the library is loaded, which is still before any code that links it
// can call in.
#if defined(__clang__) && __clang_major__ < 15 && defined(__GLIBCXX__)
#define QSIM_CONSTINIT
#else
#define QSIM_CONSTINIT constinit
#endif
QSIM_CONSTINIT Process g_process;

// A child made by fork while another thread held the log would wait for it forever; the child is
// one thread that has never been inside the library.
void lockForFork()
{
    g_process.logLock.lock();
}
void unlockAfterFork()
{
    g_process.logLock.unlock();
}
void unlockInChild()
{
    g_process.inside.store(0, std::memory_order_relaxed);
    g_process.logLock.unlock();
}
[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork(lockForFork, unlockAfterFork, unlockInChild);

// Counts a call as inside the library while it works on the bench.
class Inside
{
public:
    Inside() { g_process.inside.fetch_add(1); }
    ~Inside() { g_process.inside.fetch_sub(1); }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
};

std::atomic<QSimReportHandler> g_reportHandler{nullptr};

void complain(const std::string &problem, const char *then)
{
    const std::string line = "karvex: " + problem + "; " + then;
    if (const QSimReportHandler handler = g_reportHandler.load())
        handler(line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// The bench a name stands for; null with a line on stderr when it cannot be used. said tells
// where the name came from.
simbench::Mapping mapBench(const std::string &name, const char *said, const char *then)
{
    if (name == "private")
        return simbench::mapPrivate(true);
    if (!simbench::validName(name)) {
        complain(said + ("\"" + name) +
                     "\" is not a bench name (1 to 64 of A-Z a-z 0-9 . _ -, or private)",
                 then);
        return {};
    }
    std::string problem;
    simbench::Mapping m = simbench::mapShared(name, problem);
    if (!m.layout)
        complain(problem, then);
    return m;
}

std::string nameFromEnvironment()
{
    const char *env = std::getenv("KARVEX_BENCH");
    return env && env[0] ? env : "default";
}

Layout &openFirstBench()
{
    std::lock_guard lock(g_process.switching);
    if (Layout *b = g_process.bench.load(std::memory_order_acquire))
        return *b;
    simbench::self();
    g_process.mapping = mapBench(
        nameFromEnvironment(), "KARVEX_BENCH=", "running on a private bench with no card attached");
    if (!g_process.mapping.layout)
        g_process.mapping = simbench::mapPrivate(false);
    g_process.bench.store(g_process.mapping.layout, std::memory_order_release);
    return *g_process.mapping.layout;
}

// Takes the bench in use as gone: the program goes on with the mapping emptied (see
// simbench::empty), which it may already be, and says so once.
void lose(const char *why)
{
    Process &p = g_process;
    if (p.lost.exchange(true))
        return;
    if (!simbench::cutShort(p.mapping))
        simbench::empty(p.mapping);
    complain("the bench file " + p.mapping.path + " was " + why + " under this program",
             "carrying on with no card attached");
}

// Notices a bench file that is gone by looking at the file; true once the bench is lost.
bool benchGone()
{
    if (g_process.lost.load())
        return true;
    if (const char *why = simbench::whyGone(g_process.mapping))
        lose(why);
    return g_process.lost.load();
}

Layout &bench()
{
    Layout *b = g_process.bench.load(std::memory_order_acquire);
    if (!b)
        return openFirstBench();
    const uint32_t rescues = simbench::rescues();
    if (rescues != g_process.rescuesSeen.load(relaxed)) [[unlikely]] {
        g_process.rescuesSeen.store(rescues, relaxed);
        if (simbench::cutShort(g_process.mapping))
            lose("cut short");
    }
    return *b;
}

// Appends a call to the log; the caller holds the log's lock.
void recordLocked(const QSimCall &call)
{
    Process &p = g_process;
    if (p.callCount < QSIM_LOG_CAPACITY)
        p.log[p.callCount] = call;
    if (p.callCount != UINT32_MAX)
        ++p.callCount;
}

uint32_t record(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                uint32_t result)
{
    const QSimCall call{function, {a0, a1, a2, a3}, result};
    std::lock_guard lock(g_process.logLock);
    recordLocked(call);
    return result;
}

// A handle names its slot and the card's generation at the open, so that a handle kept past its
// close, or made up, does nothing; the top bit keeps it from ever being 0.
constexpr uint32_t kHandleTag = 0x80000000u;
constexpr int kSlotBits = 3;
static_assert(1u << kSlotBits == kSlots);

uint32_t makeHandle(uint32_t slot, uint64_t holder)
{
    return kHandleTag | simbench::generationOf(holder) << kSlotBits | slot;
}

uint32_t slotOf(uint32_t handle)
{
    return handle & (kSlots - 1);
}

// The card a handle of this process opened, while it is still open.
Card *cardOfHandle(Layout &b, uint32_t handle)
{
    if (!(handle & kHandleTag))
        return nullptr;
    Card &c = b.cards[slotOf(handle)];
    const uint64_t holder = c.holder.load(relaxed);
    const bool mine = simbench::whoOf(holder) == simbench::self().who;
    return mine && makeHandle(slotOf(handle), holder) == handle ? &c : nullptr;
}

Card *cardAt(uint32_t deviceIndex)
{
    return deviceIndex < kSlots ? &bench().cards[deviceIndex] : nullptr;
}

// One field of the card at deviceIndex, 0 past the last slot.
template <typename T> T cardField(uint32_t deviceIndex, const std::atomic<T> Card::*field)
{
    const Inside inside;
    const Card *c = cardAt(deviceIndex);
    return c ? (c->*field).load(relaxed) : 0;
}

uint32_t levelsOf(uint32_t mask, uint32_t latch, uint32_t inputs, uint32_t stuck)
{
    const uint32_t outputs = karvex::outputLines(mask);
    const uint32_t lines = ((latch & outputs) | (inputs & ~outputs)) & kAllLines;
    return (lines & ~stuck) | (inputs & ~kAllLines);
}

uint32_t lineLevels(const Card &c)
{
    return levelsOf(c.mask.load(relaxed), c.latch.load(relaxed), c.inputLevels.load(relaxed),
                    c.stuckLow.load(relaxed));
}

// Frees the card for the next open, and kills the handle in the same step; handle must be one
// that cardOfHandle accepts or makeHandle made.
bool release(Layout &b, uint32_t handle)
{
    uint64_t held = simbench::holderWord(simbench::self().who, (handle & ~kHandleTag) >> kSlotBits);
    const uint64_t next = simbench::holderWord(0, simbench::generationOf(held) + 1);
    if (!b.cards[slotOf(handle)].holder.compare_exchange_strong(held, next,
                                                                std::memory_order_release, relaxed))
        return false;
    simbench::publish(b, QSIM_EV_CLOSE, slotOf(handle), handle, 0);
    return true;
}

// Frees the card whoever holds it: every handle to it dies.
void forceFree(Card &c)
{
    uint64_t w = c.holder.load(relaxed);
    while (!c.holder.compare_exchange_weak(w,
                                           simbench::holderWord(0, simbench::generationOf(w) + 1),
                                           std::memory_order_release, relaxed)) {
    }
}

// Names this program as the card's holder for whoever shows it.
void signName(Card &c, uint64_t holder)
{
    c.nameHolder.store(0, relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const simbench::Identity &me = simbench::self();
    c.name[0].store(me.name[0], relaxed);
    c.name[1].store(me.name[1], relaxed);
    c.nameHolder.store(holder, std::memory_order_release);
}

} // namespace

extern "C" {

uint32_t QAPI_CALL QAPIExtOpenCard(uint32_t cardType, uint32_t deviceIndex)
{
    const Inside inside;
    uint32_t handle = 0;
    Layout &b = bench();
    // A program must not take a card on a bench that nobody else can reach any more: on a gone
    // bench no card is attached.
    benchGone();
    Card *c = cardAt(deviceIndex);
    if (cardType == QAPI_CARD_TYPE_TTL24 && c && c->attached.load(relaxed)) {
        const uint64_t me = simbench::self().who;
        uint64_t holder = c->holder.load(std::memory_order_acquire);
        const uint64_t who = simbench::whoOf(holder);
        const bool free = who == 0 || (who != me && simbench::holderGone(who));
        const uint64_t mine = simbench::holderWord(me, simbench::generationOf(holder) + 1);
        if (free && c->holder.compare_exchange_strong(holder, mine, std::memory_order_acquire)) {
            signName(*c, mine);
            handle = makeHandle(deviceIndex, mine);
            simbench::publish(b, QSIM_EV_OPEN, deviceIndex, handle, simbench::pidOf(who));
        }
    }
    return record(QSIM_OPEN_CARD, cardType, deviceIndex, 0, 0, handle);
}

uint32_t QAPI_CALL QAPIExtCloseCard(uint32_t handle)
{
    const Inside inside;
    Layout &b = bench();
    const bool closed = cardOfHandle(b, handle) && release(b, handle);
    return record(QSIM_CLOSE_CARD, handle, 0, 0, 0, closed ? 1 : 0);
}

uint32_t QAPI_CALL QAPIExtGetCardInfoEx(uint32_t cardType, uintptr_t blockAddress)
{
    const Inside inside;
    uint32_t sizeWord = 0;
    uint32_t result = 0;
    if (blockAddress != 0) {
        unsigned char *block = reinterpret_cast<unsigned char *>(blockAddress);
        std::memcpy(&sizeWord, block, sizeof sizeWord);
        if (cardType == QAPI_CARD_TYPE_TTL24 && sizeWord >= QAPI_CARD_INFO_SIZE) {
            // Words 1 and 2: number of attached cards and their index bits; the rest stays as
            // the caller left it.
            uint32_t count = 0;
            uint32_t bits = 0;
            for (uint32_t i = 0; i < kSlots; ++i)
                if (bench().cards[i].attached.load(relaxed)) {
                    ++count;
                    bits |= 1u << i;
                }
            std::memcpy(block + 4, &count, sizeof count);
            std::memcpy(block + 8, &bits, sizeof bits);
            result = 1;
        }
    }
    return record(QSIM_GET_CARD_INFO, cardType, static_cast<uint32_t>(blockAddress), sizeWord, 0,
                  result);
}

uint32_t QAPI_CALL QAPIExtSpecial(uint32_t handle, uint32_t job, uint32_t value, uint32_t extra)
{
    const Inside inside;
    uint32_t result = 0;
    Layout &b = bench();
    Card *c = cardOfHandle(b, handle);
    if (c && c->attached.load(relaxed) && job == QAPI_JOB_PORT_DIRECTIONS) {
        const uint32_t before = c->mask.exchange(value, relaxed);
        simbench::publish(b, QSIM_EV_DIRECTION, slotOf(handle), value, before);
        result = 1;
    }
    return record(QSIM_SPECIAL, handle, job, value, extra, result);
}

uint32_t QAPI_CALL QAPIExtReadDI32(uint32_t handle, uint32_t a, uint32_t b)
{
    const Inside inside;
    uint32_t value = 0;
    Card *c = cardOfHandle(bench(), handle);
    if (c && c->attached.load(relaxed)) {
        value = lineLevels(*c);
        c->reads.fetch_add(1, relaxed);
    }
    return record(QSIM_READ_DI32, handle, a, b, 0, value);
}

uint32_t QAPI_CALL QAPIExtWriteDO32(uint32_t handle, uint32_t a, uint32_t value, uint32_t b)
{
    const Inside inside;
    Layout &onBench = bench();
    Card *c = cardOfHandle(onBench, handle);
    const bool reached = c && c->attached.load(relaxed);
    uint64_t timeNs = 0;
    if (reached) {
        c->latch.store(value, relaxed);
        c->writes.fetch_add(1, relaxed);
        timeNs = simbench::publish(onBench, QSIM_EV_WRITE, slotOf(handle), value, 0);
    }
    // The counters and the log in one step, so that a reader never finds a write counted but not
    // logged.
    Process &p = g_process;
    const QSimCall call{QSIM_WRITE_DO32, {handle, a, value, b}, reached ? 1u : 0u};
    std::lock_guard lock(p.logLock);
    if (reached) {
        ++p.writeCount;
        if (p.writeTimes && p.writeTimesTaken < p.writeTimesCapacity)
            p.writeTimes[p.writeTimesTaken++] = timeNs;
    }
    recordLocked(call);
    return call.result;
}

void QSimReset(void)
{
    const Inside inside;
    Layout &b = bench();
    for (Card &c : b.cards) {
        forceFree(c);
        c.attached.store(0, relaxed);
        simbench::freshCard(c);
    }
    simbench::publish(b, QSIM_EV_RESET, QSIM_ALL_CARDS, 0, 0);
    std::lock_guard lock(g_process.logLock);
    g_process.callCount = 0;
    g_process.writeCount = 0;
}

void QSimAttach(uint32_t deviceIndex)
{
    const Inside inside;
    if (Card *c = cardAt(deviceIndex)) {
        simbench::freshCard(*c);
        c->attached.store(1, relaxed);
        simbench::publish(bench(), QSIM_EV_ATTACH, deviceIndex, 0, 0);
    }
}

void QSimDetach(uint32_t deviceIndex)
{
    const Inside inside;
    if (Card *c = cardAt(deviceIndex)) {
        // A card pulled from its socket takes its handle with it: the holder's later calls on it
        // do nothing, and once the card is back any program may open it afresh.
        c->attached.store(0, relaxed);
        forceFree(*c);
        simbench::publish(bench(), QSIM_EV_DETACH, deviceIndex, 0, 0);
    }
}

void QSimSetInputLevels(uint32_t deviceIndex, uint32_t levels)
{
    const Inside inside;
    if (Card *c = cardAt(deviceIndex)) {
        const uint32_t before = c->inputLevels.exchange(levels, relaxed);
        simbench::publish(bench(), QSIM_EV_INPUTS, deviceIndex, levels, before);
    }
}

void QSimSetStuckLow(uint32_t deviceIndex, uint32_t lines)
{
    const Inside inside;
    if (Card *c = cardAt(deviceIndex)) {
        const uint32_t before = c->stuckLow.exchange(lines & kAllLines, relaxed);
        simbench::publish(bench(), QSIM_EV_STUCK, deviceIndex, lines & kAllLines, before);
    }
}

uint32_t QSimOutputLatch(uint32_t deviceIndex)
{
    return cardField(deviceIndex, &Card::latch);
}

uint32_t QSimDirectionMask(uint32_t deviceIndex)
{
    return cardField(deviceIndex, &Card::mask);
}

uint32_t QSimOpenHandleCount(void)
{
    const Inside inside;
    uint32_t n = 0;
    for (const Card &c : bench().cards)
        if (simbench::whoOf(c.holder.load(relaxed)) != 0)
            ++n;
    return n;
}

uint32_t QSimCallCount(void)
{
    std::lock_guard lock(g_process.logLock);
    return g_process.callCount;
}

int QSimCallAt(uint32_t index, QSimCall *out)
{
    Process &p = g_process;
    std::lock_guard lock(p.logLock);
    if (index >= p.callCount || index >= QSIM_LOG_CAPACITY)
        return 0;
    if (out)
        *out = p.log[index];
    return 1;
}

void QSimClearCalls(void)
{
    std::lock_guard lock(g_process.logLock);
    g_process.callCount = 0;
}

uint64_t QSimWriteCount(void)
{
    std::lock_guard lock(g_process.logLock);
    return g_process.writeCount;
}

uint32_t QSimRecordWriteTimes(uint64_t *buffer, uint32_t capacity)
{
    Process &p = g_process;
    std::lock_guard lock(p.logLock);
    const uint32_t taken = p.writeTimesTaken;
    p.writeTimes = capacity > 0 ? buffer : nullptr;
    p.writeTimesCapacity = p.writeTimes ? capacity : 0;
    p.writeTimesTaken = 0;
    return taken;
}

uint32_t QSimAttached(uint32_t deviceIndex)
{
    return cardField(deviceIndex, &Card::attached);
}

uint32_t QSimInputLevels(uint32_t deviceIndex)
{
    return cardField(deviceIndex, &Card::inputLevels);
}

uint32_t QSimStuckLow(uint32_t deviceIndex)
{
    return cardField(deviceIndex, &Card::stuckLow);
}

uint32_t QSimLineLevels(uint32_t deviceIndex)
{
    const Inside inside;
    const Card *c = cardAt(deviceIndex);
    return c && c->attached.load(relaxed) ? lineLevels(*c) : 0;
}

uint32_t QSimLevelsOf(uint32_t mask, uint32_t latch, uint32_t inputs, uint32_t stuck)
{
    return levelsOf(mask, latch, inputs, stuck & kAllLines);
}

uint64_t QSimReadCount(uint32_t deviceIndex)
{
    return cardField(deviceIndex, &Card::reads);
}

uint64_t QSimCardWriteCount(uint32_t deviceIndex)
{
    return cardField(deviceIndex, &Card::writes);
}

int QSimHolder(uint32_t deviceIndex, QSimHolderInfo *out)
{
    const Inside inside;
    QSimHolderInfo info{};
    const Card *c = cardAt(deviceIndex);
    const uint64_t holder = c ? c->holder.load(std::memory_order_acquire) : 0;
    const uint64_t who = simbench::whoOf(holder);
    if (who != 0) {
        // The name is the holder's only if nameHolder named it before and after the copy.
        const uint64_t named = c->nameHolder.load(std::memory_order_acquire);
        char name[16];
        const uint64_t words[2] = {c->name[0].load(relaxed), c->name[1].load(relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        std::memcpy(name, words, sizeof name);
        name[sizeof name - 1] = '\0';
        if (named == holder && c->nameHolder.load(relaxed) == holder)
            std::memcpy(info.name, name, sizeof name);
        info.pid = simbench::pidOf(who);
    }
    if (out)
        *out = info;
    if (who == 0)
        return QSIM_HOLDER_FREE;
    return who != simbench::self().who && simbench::holderGone(who) ? QSIM_HOLDER_ENDED
                                                                    : QSIM_HOLDER_HELD;
}

uint64_t QSimEventHead(void)
{
    const Inside inside;
    return bench().eventHead.load(std::memory_order_acquire);
}

int QSimEventAt(uint64_t seq, QSimEvent *out)
{
    const Inside inside;
    QSimEvent event{};
    if (!simbench::readEvent(bench(), seq, event))
        return 0;
    if (out)
        *out = event;
    return 1;
}

const char *QSimBenchName(void)
{
    const Inside inside;
    bench();
    return g_process.mapping.name.c_str();
}

const char *QSimBenchPath(void)
{
    const Inside inside;
    bench();
    return g_process.mapping.path.c_str();
}

int QSimUseBench(const char *name)
{
    Layout &old = bench();
    std::lock_guard lock(g_process.switching);
    simbench::Mapping next = mapBench(name ? name : nameFromEnvironment(),
                                      name ? "" : "KARVEX_BENCH=", "staying on the bench in use");
    if (!next.layout)
        return 0;
    // Unmapping the bench under another thread's call would crash it at random; this catches the
    // thread that is inside now, not one that comes in during the move.
    if (g_process.inside.load() != 0) {
        simbench::unmap(next);
        complain("QSimUseBench while another thread is inside the card library",
                 "staying on the bench in use");
        return 0;
    }
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        const uint64_t holder = old.cards[slot].holder.load(relaxed);
        if (simbench::whoOf(holder) == simbench::self().who)
            release(old, makeHandle(slot, holder));
    }
    simbench::unmap(g_process.mapping);
    g_process.mapping = next;
    g_process.lost.store(false);
    g_process.rescuesSeen.store(simbench::rescues());
    g_process.bench.store(next.layout, std::memory_order_release);
    return 1;
}

void QSimSetReportHandler(QSimReportHandler handler)
{
    g_reportHandler.store(handler);
}

int QSimBenchLost(void)
{
    const Inside inside;
    if (!g_process.bench.load(std::memory_order_acquire))
        return 0; // no bench yet: looking must not make one
    bench();
    return benchGone() ? 1 : 0;
}

int QSimIsBenchFile(int fd)
{
    const Inside inside;
    // A program that has not used a bench yet has none in use.
    const bool inUse = g_process.bench.load(std::memory_order_acquire) != nullptr;
    return simbench::isBenchFile(fd, inUse ? g_process.mapping.fd : -1) ? 1 : 0;
}

} // extern "C"
