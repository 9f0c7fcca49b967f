// Cost of the component's reads and writes next to the bare library calls on an open simulated
// card, on a bench inside the process (argument 0) and on a bench in shared memory as programs
// share it (argument 1, a bench of this run's own), and proof that neither allocates: global
// operator new is replaced by a counting one, and a benchmark whose loop allocated anything fails.
#include <karvex/AppServices.h>
#include <karvex/Karvex.h>
#include <karvex/qlib32sim.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

using namespace karvex;

namespace {

std::size_t g_allocations = 0;

void *countedAlloc(std::size_t size)
{
    ++g_allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *countedAlignedAlloc(std::size_t size, std::align_val_t align)
{
    ++g_allocations;
    const auto a = static_cast<std::size_t>(align);
    if (void *p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t size)
{
    return countedAlloc(size);
}
void *operator new[](std::size_t size)
{
    return countedAlloc(size);
}
void *operator new(std::size_t size, std::align_val_t align)
{
    return countedAlignedAlloc(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align)
{
    return countedAlignedAlloc(size, align);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

namespace {

// An opened card never shows a box; should one appear, the run is not what it claims to be.
class NoWindows final : public AppServices
{
public:
    int ShowMessageBox(const QString &, const QString &, uint32_t) override { std::abort(); }
    void ProcessMessages() override {}
    void Sleep(uint32_t) override {}
    void ShowMessage(const QString &) override { std::abort(); }
};

// Moves the process to a shared bench that no other program knows, and back to a private one
// when done, removing the bench's file.
struct BenchInUse
{
    bool shared;
    bool ready;
    std::string path;

    explicit BenchInUse(bool sharedBench) : shared(sharedBench)
    {
        const std::string name = "karvex-io-" + std::to_string(::getpid());
        ready = QSimUseBench(shared ? name.c_str() : "private") != 0;
        path = QSimBenchPath();
    }
    ~BenchInUse()
    {
        QSimUseBench("private");
        if (!path.empty())
            std::remove(path.c_str());
    }
};

// Card 1 opened and checked by a component, ports switched to output.
struct OpenCard
{
    NoWindows services;
    ScopedAppServices scope{services};
    TKarvex karvex{nullptr};
    uint32_t handle = 0;

    OpenCard()
    {
        QSimReset();
        QSimAttach(0);
        karvex.setUSBportconnect(TKarvex::user);
        karvex.setUSBportactive(true);
        karvex.setUSBPortAllCMD(TKarvex::qoutput);
        QSimCall open{};
        if (QSimCallAt(0, &open) && open.function == QSIM_OPEN_CARD)
            handle = open.result;
    }
};

template <typename Body> void measure(benchmark::State &state, Body body)
{
    BenchInUse bench(state.range(0) != 0);
    if (!bench.ready) {
        state.SkipWithError("the bench could not be made");
        return;
    }
    state.SetLabel(bench.shared ? "shared bench" : "private bench");
    const std::size_t atStart = g_allocations;
    OpenCard card;
    if (g_allocations == atStart) { // the component allocates when it is made
        state.SkipWithError("the counting allocator is not in effect");
        return;
    }
    if (card.handle == 0 || !card.karvex.USBportactive()) {
        state.SkipWithError("card 1 did not open");
        return;
    }
    QSimClearCalls();
    uint32_t value = 0;
    const std::size_t before = g_allocations;
    for (auto _ : state)
        body(card, value++);
    const std::size_t allocations = g_allocations - before;
    state.counters["allocs/call"] =
        benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
    if (allocations != 0)
        state.SkipWithError("heap allocation inside the measured loop");
}

void BareWriteDO32(benchmark::State &state)
{
    measure(state, [](OpenCard &c, uint32_t v) { QAPIExtWriteDO32(c.handle, 0, v, 0); });
}
void KarvexWritePorts(benchmark::State &state)
{
    measure(state, [](OpenCard &c, uint32_t v) { c.karvex.WritePorts(v); });
}
void BareReadDI32(benchmark::State &state)
{
    measure(state, [](OpenCard &c, uint32_t) {
        benchmark::DoNotOptimize(QAPIExtReadDI32(c.handle, 0, 0));
    });
}
void KarvexReadPorts(benchmark::State &state)
{
    measure(state, [](OpenCard &c, uint32_t) { benchmark::DoNotOptimize(c.karvex.ReadPorts()); });
}

} // namespace

BENCHMARK(BareWriteDO32)->Arg(0)->Arg(1);
BENCHMARK(KarvexWritePorts)->Arg(0)->Arg(1);
BENCHMARK(BareReadDI32)->Arg(0)->Arg(1);
BENCHMARK(KarvexReadPorts)->Arg(0)->Arg(1);

int main(int argc, char **argv)
{
    setenv("KARVEX_BENCH", "private", 1); // never the bench a person is using
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
