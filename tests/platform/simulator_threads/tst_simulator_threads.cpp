// Two threads of one program write and read one card at once while a third watches the call log
// and the counters: every call is logged whole with what it gave, and the counts add up.
#include <karvex/qlib32sim.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kRounds = 16000; // a write and a read a round
constexpr uint32_t kWorkers = 2;
constexpr uint32_t kWrites = kRounds * kWorkers;
static_assert(2 * kWrites <= QSIM_LOG_CAPACITY, "the log keeps every call of the run");

// Ports 0 and 1 are outputs, port 2 reads what the outside drives.
constexpr uint32_t kMask = 0x3;
constexpr uint32_t kOutputs = karvex::outputLines(kMask);
constexpr uint32_t kInputs = 0xA50000u;

std::atomic<int> g_failures{0};

void expect(bool ok, const char *what)
{
    if (!ok && g_failures.fetch_add(1) < 10)
        std::fprintf(stderr, "FAIL: %s\n", what);
}

// A word that says who wrote it: bit 15 the worker, bits 0 to 14 the round.
uint32_t wordOf(uint32_t worker, uint32_t round)
{
    return worker << 15 | round;
}

struct Worker
{
    std::vector<uint32_t> reads;
};

void work(uint32_t handle, uint32_t worker, Worker &out)
{
    out.reads.reserve(kRounds);
    for (uint32_t round = 0; round < kRounds; ++round) {
        const uint32_t word = wordOf(worker, round);
        expect(QAPIExtWriteDO32(handle, 0, word, 0) == 1, "a write reaches the card");
        const uint32_t read = QAPIExtReadDI32(handle, 0, 0);
        out.reads.push_back(read);
        // Right after its own write a thread reads its word, or one the other wrote since.
        const uint32_t seen = read & kOutputs;
        expect((read & ~kOutputs) == kInputs, "a read gives the outside word on port 2");
        expect(seen == word || seen >> 15 != worker, "a read gives the thread's own last word");
    }
}

// One kept call of the run: a write or a read of the card with the arguments it was made with.
bool wellFormed(const QSimCall &c, uint32_t handle)
{
    const bool common = c.args[0] == handle && c.args[1] == 0 && c.args[3] == 0;
    if (c.function == QSIM_WRITE_DO32)
        return common && c.result == 1 && (c.args[2] & ~kOutputs) == 0;
    return c.function == QSIM_READ_DI32 && common && c.args[2] == 0 &&
           (c.result & ~kOutputs) == kInputs;
}

// Reads the log and the counters while the workers run: they only grow, and every call kept
// is whole.
void watch(uint32_t handle, const std::atomic<bool> &done)
{
    uint32_t calls = 0;
    uint64_t writes = 0;
    while (!done.load()) {
        const uint32_t n = QSimCallCount();
        expect(n >= calls, "the call count only grows");
        calls = n;
        QSimCall last{};
        if (n > 0) {
            expect(QSimCallAt(n - 1, &last) == 1, "the newest call is kept");
            expect(wellFormed(last, handle), "the newest call is whole");
        }
        const uint64_t w = QSimWriteCount();
        expect(w >= writes && w <= kWrites, "the write count only grows, up to the writes made");
        expect(QSimCardWriteCount(0) >= w, "the card counts every write the process counted");
        writes = w;
    }
}

// A program that forks while another of its threads is in the library: the child finds the
// library free, whatever the other thread was doing at that moment.
void forkWhileWriting(uint32_t handle)
{
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 0; !done.load(); ++i)
            QAPIExtWriteDO32(handle, 0, i & kOutputs, 0);
    });
    for (int i = 0; i < 50; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(10); // a child stuck on a lock dies, and the parent sees how
            QSimClearCalls();
            QAPIExtReadDI32(handle, 0, 0);
            const bool logged = QSimCallCount() == 1;
            _exit(logged && QSimUseBench("private") == 1 ? 0 : 1);
        }
        int status = 0;
        expect(child > 0 && waitpid(child, &status, 0) == child, "a child is made and ends");
        expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child can use the library");
    }
    done = true;
    writer.join();
}

} // namespace

int main()
{
    // A private bench whatever the environment says: the run never touches a person's cards.
    setenv("KARVEX_BENCH", "private", 1);

    QSimReset();
    QSimAttach(0);
    QSimSetInputLevels(0, kInputs);
    const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, 0);
    expect(handle != 0, "the card opens");
    expect(QAPIExtSpecial(handle, QAPI_JOB_PORT_DIRECTIONS, kMask, 0) == 1, "ports 0, 1 out");
    std::vector<uint64_t> times(kWrites + 1);
    QSimRecordWriteTimes(times.data(), uint32_t(times.size()));
    QSimClearCalls();
    const uint64_t writesBefore = QSimWriteCount();

    std::atomic<bool> done{false};
    std::thread watcher(watch, handle, std::cref(done));
    Worker workers[kWorkers];
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWorkers; ++w)
        threads.emplace_back(work, handle, w, std::ref(workers[w]));
    for (std::thread &t : threads)
        t.join();
    done = true;
    watcher.join();

    expect(QSimRecordWriteTimes(nullptr, 0) == kWrites, "every write's time is recorded");
    expect(std::count(times.begin(), times.begin() + kWrites, 0u) == 0, "no time left out");
    expect(QSimWriteCount() - writesBefore == kWrites, "the process counts every write");
    expect(QSimCardWriteCount(0) == kWrites, "the card counts every write");
    expect(QSimReadCount(0) == uint64_t(kWrites), "the card counts every read");

    // The log holds every call with what it gave, each thread's writes in the order made.
    expect(QSimCallCount() == 2 * kWrites, "every call is logged");
    std::vector<uint32_t> loggedReads;
    uint32_t nextRound[kWorkers] = {};
    for (uint32_t i = 0; i < QSimCallCount(); ++i) {
        QSimCall c{};
        expect(QSimCallAt(i, &c) == 1, "every call is kept");
        expect(wellFormed(c, handle), "every kept call is whole");
        if (c.function == QSIM_READ_DI32) {
            loggedReads.push_back(c.result);
            continue;
        }
        const uint32_t worker = c.args[2] >> 15 & 1;
        expect(c.args[2] == wordOf(worker, nextRound[worker]++), "a thread's writes in order");
    }
    for (const uint32_t rounds : nextRound)
        expect(rounds == kRounds, "every write is logged");
    std::vector<uint32_t> reads;
    for (const Worker &w : workers)
        reads.insert(reads.end(), w.reads.begin(), w.reads.end());
    std::sort(reads.begin(), reads.end());
    std::sort(loggedReads.begin(), loggedReads.end());
    expect(reads == loggedReads, "the log holds what every read gave");

    forkWhileWriting(handle);
    QAPIExtCloseCard(handle);
    if (g_failures.load() != 0) {
        std::fprintf(stderr, "%d checks failed\n", g_failures.load());
        return 1;
    }
    std::puts("threads: every call logged whole, the counts add up");
    return 0;
}
