// Making, checking and mapping bench files, the identity of holding programs, and the event ring.
#include "simbench.h"

#include "cardstate.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simbench {

namespace {

// A program's who: its pid in the low bits, the low bits of its start time above them.
constexpr int kPidBits = 22;
constexpr int kStartBits = 24;
constexpr uint64_t kStartMask = (uint64_t(1) << kStartBits) - 1;
static_assert(kPidBits + kStartBits == kGenerationShift, "who fills the word below the generation");

uint64_t whoIs(uint32_t pid, uint64_t startTicks)
{
    return (startTicks & kStartMask) << kPidBits | pid;
}

// Fields 3 (state) and 22 (start time) of a /proc/<pid>/stat line. The name in field 2 may hold
// spaces and parentheses, so counting starts after its last ')'. Free of allocation: it also runs
// in the child of a fork.
bool readStat(const char *path, char &state, uint64_t &startTicks)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    const char *p = std::strrchr(buf, ')');
    if (!p)
        return false;
    int field = 2;
    for (++p; *p && field < 22; ++p) {
        if (*p != ' ')
            continue;
        ++field;
        if (field == 3)
            state = p[1];
    }
    if (field != 22)
        return false;
    startTicks = std::strtoull(p, nullptr, 10);
    return true;
}

Identity g_self;

void takeIdentity()
{
    Identity id;
    id.pid = uint32_t(::getpid());
    char state = 0;
    uint64_t start = 0;
    readStat("/proc/self/stat", state, start);
    id.who = whoIs(id.pid, start);
    char name[16] = {};
    std::strncpy(name, program_invocation_short_name, sizeof name - 1);
    std::memcpy(id.name, name, sizeof name);
    g_self = id;
}

uint64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void initialise(Layout &b, bool withCard)
{
    // The memory comes zeroed from the kernel, and zero is every atomic's start value.
    b.magic = kMagic;
    b.version = kVersion;
    b.size = sizeof(Layout);
    for (Card &c : b.cards)
        freshCard(c);
    if (withCard)
        b.cards[0].attached.store(1, std::memory_order_relaxed);
}

Layout *mapFd(int fd, int flags)
{
    void *p = ::mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, flags, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Layout *>(p);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Why an existing bench file may not be used, or empty when it may. The header is read with
// pread rather than through the mapping, which would fault on a file shorter than a bench.
std::string refusal(int fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return format("it belongs to user %u", unsigned(st.st_uid));
    if (st.st_mode & 077)
        return format("other users may open it (mode %04o, must be 0600)",
                      unsigned(st.st_mode & 07777));
    uint32_t header[4] = {};
    const ssize_t n = ::pread(fd, header, sizeof header, 0);
    if (n != ssize_t(sizeof header) || header[0] != kMagic)
        return "it is not a Karvex bench";
    uint64_t size = 0;
    std::memcpy(&size, header + 2, sizeof size);
    if (header[1] != kVersion || size != sizeof(Layout) || uint64_t(st.st_size) != sizeof(Layout))
        return format("it was made by another version of the card library (version %u, %" PRIu64
                      " bytes; this one is version %u, %zu bytes)",
                      header[1], uint64_t(st.st_size), kVersion, sizeof(Layout));
    return {};
}

// Fills a new file under a name of its own and only then links it under the bench's name, so no
// program ever maps a bench that is half made; of two programs that race, the first link wins
// and the other maps the winner's file. The file stays open in fileFd.
Layout *create(const std::string &path, std::string &problem, bool &lost, int &fileFd)
{
    lost = false;
    const std::string temporary = format("%s.new-%u", path.c_str(), unsigned(::getpid()));
    ::unlink(temporary.c_str()); // left behind by an ended program that had our pid
    const int fd =
        ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = format("cannot create bench file %s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    Layout *layout = nullptr;
    if (::fchmod(fd, 0600) == 0 && ::ftruncate(fd, sizeof(Layout)) == 0)
        layout = mapFd(fd, MAP_SHARED);
    int error = layout ? 0 : errno;
    if (layout) {
        initialise(*layout, true);
        if (::link(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
            lost = error == EEXIST;
            ::munmap(layout, sizeof(Layout));
            layout = nullptr;
        }
    }
    ::unlink(temporary.c_str());
    if (layout)
        fileFd = fd;
    else
        ::close(fd);
    if (!layout && !lost)
        problem = format("cannot create bench file %s: %s", path.c_str(), std::strerror(error));
    return layout;
}

// The shared benches mapped in this process, for the bus error handler: the library maps at most
// two at a time, the one in use and, while QSimUseBench moves, the next.
struct Guarded
{
    std::atomic<uintptr_t> start{0};
    std::atomic<uint32_t> cut{0};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free);
Guarded g_guarded[2];
std::atomic<uint32_t> g_rescues{0};
struct sigaction g_previousBusAction;

// Zeroed private pages in place of the mapping at start. MAP_FIXED replaces the old pages in one
// step, with no moment at which the range is unmapped. A system call with no lock: safe in a
// signal handler.
bool emptyAt(uintptr_t start)
{
    void *p = ::mmap(reinterpret_cast<void *>(start), sizeof(Layout), PROT_READ | PROT_WRITE,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p != MAP_FAILED;
}

// Only what is safe in a signal handler: atomics, mmap, sigaction, raise.
extern "C" void onBusError(int signalNumber, siginfo_t *info, void *context)
{
    const int saved = errno;
    // Only a fault the kernel raised for an access (si_code > 0) carries an address; a SIGBUS
    // sent with kill carries a pid in the same place.
    const bool fault = info && info->si_code > 0;
    if (fault) {
        const uintptr_t at = uintptr_t(info->si_addr);
        for (Guarded &g : g_guarded) {
            const uintptr_t start = g.start.load(std::memory_order_relaxed);
            if (start != 0 && at - start < sizeof(Layout) && emptyAt(start)) {
                g.cut.store(1, std::memory_order_relaxed);
                g_rescues.fetch_add(1, std::memory_order_relaxed);
                errno = saved;
                return; // the access is made again, now on the zeroed pages
            }
        }
    }
    // Not ours: as if this handler had never been installed.
    const struct sigaction &previous = g_previousBusAction;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signalNumber, info, context);
    } else if (previous.sa_handler == SIG_IGN && !fault) {
        // ignored, as it was
    } else if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // The default action, which ends the program: for a fault when the access is made again
        // on return (the kernel does not let a fault be ignored), for a sent signal when it is
        // delivered again on return.
        struct sigaction fallback
        {
        };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGBUS, &fallback, nullptr);
        if (!fault)
            ::raise(SIGBUS);
    } else {
        previous.sa_handler(signalNumber);
    }
    errno = saved;
}

void guard(Layout *layout)
{
    static const bool installed = [] {
        // The handler that was there before is known before ours can run.
        ::sigaction(SIGBUS, nullptr, &g_previousBusAction);
        struct sigaction action
        {
        };
        action.sa_sigaction = onBusError;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        return ::sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    (void)installed;
    for (Guarded &g : g_guarded) {
        uintptr_t none = 0;
        if (g.start.compare_exchange_strong(none, uintptr_t(layout))) {
            g.cut.store(0, std::memory_order_relaxed);
            return;
        }
    }
}

void unguard(const Layout *layout)
{
    for (Guarded &g : g_guarded) {
        uintptr_t start = uintptr_t(layout);
        if (g.start.compare_exchange_strong(start, 0))
            return;
    }
}

} // namespace

const Identity &self()
{
    static const bool taken = [] {
        takeIdentity();
        // After a fork the child is another program: it must not pass for its parent's handles.
        pthread_atfork(nullptr, nullptr, takeIdentity);
        return true;
    }();
    (void)taken;
    return g_self;
}

uint32_t pidOf(uint64_t who)
{
    return uint32_t(who & ((uint64_t(1) << kPidBits) - 1));
}

bool holderGone(uint64_t who)
{
    const uint32_t pid = pidOf(who);
    if (pid == 0)
        return true;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return true;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", unsigned(pid));
    char state = 0;
    uint64_t start = 0;
    if (!readStat(path, state, start))
        return false; // no way to tell: the process exists, so take it for the holder
    // A killed holder whose parent has not collected it yet is a zombie: it holds nothing.
    return state == 'Z' || state == 'X' || whoIs(pid, start) != (who & kWhoMask);
}

bool validName(std::string_view name)
{
    if (name.empty() || name.size() > kNameMax)
        return false;
    for (const char ch : name) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The folder of the user's benches: the session's runtime folder, or without one a folder of the
// user's own in /dev/shm. The scripts that start programs without a session point
// XDG_RUNTIME_DIR at that same folder (for Qt, which wants one), so a program finds the same
// bench however it was started. Empty, with the reason in problem, when the folder is not private.
std::string benchFolder(std::string &problem)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return runtime;
    const unsigned uid = unsigned(::geteuid());
    const std::string folder = format("/dev/shm/karvex-runtime-%u", uid);
    if (::mkdir(folder.c_str(), 0700) == 0)
        ::chmod(folder.c_str(), 0700); // whatever the umask took away
    struct stat st
    {
    };
    const char *why = nullptr;
    if (::lstat(folder.c_str(), &st) != 0)
        why = std::strerror(errno);
    else if (S_ISLNK(st.st_mode))
        why = "it is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        why = "it is not a folder";
    else if (st.st_uid != uid)
        why = "it belongs to another user";
    else if ((st.st_mode & 0777) != 0700)
        why = "others may use it (its mode is not 700)";
    if (why) {
        problem = format("refusing bench folder %s: %s; set XDG_RUNTIME_DIR to a private folder "
                         "of yours",
                         folder.c_str(), why);
        return {};
    }
    return folder;
}

Mapping mapPrivate(bool withCard)
{
    Mapping m;
    m.layout = mapFd(-1, MAP_PRIVATE | MAP_ANONYMOUS);
    if (!m.layout) {
        std::fprintf(stderr, "karvex: no memory for a simulated bench\n");
        std::abort();
    }
    initialise(*m.layout, withCard);
    m.name = "private";
    return m;
}

Mapping mapShared(std::string_view name, std::string &problem)
{
    Mapping m;
    const std::string folder = benchFolder(problem);
    if (folder.empty())
        return m;
    const std::string path = folder + "/karvex-bench-" + std::string(name);
    for (int attempt = 0; attempt < 3 && !m.layout; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            bool lost = false;
            m.layout = create(path, problem, lost, m.fd);
            if (!m.layout && !lost)
                return m;
            continue;
        }
        const std::string why =
            fd < 0 ? (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno))
                   : refusal(fd);
        if (!why.empty()) {
            if (fd >= 0)
                ::close(fd);
            problem = format("refusing bench file %s: %s; delete it or set KARVEX_BENCH to another "
                             "name",
                             path.c_str(), why.c_str());
            return m;
        }
        m.layout = mapFd(fd, MAP_SHARED);
        const int error = errno;
        if (!m.layout) {
            ::close(fd);
            problem = format("cannot map bench file %s: %s", path.c_str(), std::strerror(error));
            return m;
        }
        m.fd = fd;
    }
    if (!m.layout) {
        problem = format("cannot open bench file %s: it keeps changing", path.c_str());
        return m;
    }
    m.name = std::string(name);
    m.path = path;
    guard(m.layout);
    return m;
}

void freshCard(Card &c)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const karvex::CardState fresh;
    c.inputLevels.store(fresh.inputs, relaxed);
    c.stuckLow.store(fresh.stuck, relaxed);
    c.latch.store(fresh.latch, relaxed);
    c.mask.store(fresh.mask, relaxed);
    c.reads.store(0, relaxed);
    c.writes.store(0, relaxed);
}

void unmap(Mapping &mapping)
{
    if (mapping.layout) {
        unguard(mapping.layout);
        ::munmap(mapping.layout, sizeof(Layout));
    }
    if (mapping.fd >= 0)
        ::close(mapping.fd);
    mapping = Mapping{};
}

uint32_t rescues()
{
    return g_rescues.load(std::memory_order_relaxed);
}

bool cutShort(const Mapping &mapping)
{
    for (const Guarded &g : g_guarded)
        if (g.start.load(std::memory_order_relaxed) == uintptr_t(mapping.layout))
            return g.cut.load(std::memory_order_relaxed) != 0;
    return false;
}

const char *whyGone(const Mapping &mapping)
{
    if (mapping.fd < 0 || !mapping.layout)
        return nullptr;
    struct stat mapped
    {
    };
    if (::fstat(mapping.fd, &mapped) != 0)
        return nullptr; // no way to tell
    if (cutShort(mapping) || uint64_t(mapped.st_size) < sizeof(Layout))
        return "cut short";
    struct stat named
    {
    };
    if (::lstat(mapping.path.c_str(), &named) != 0)
        return errno == ENOENT || mapped.st_nlink == 0 ? "deleted" : nullptr;
    // Also a file deleted and then made anew by another program: the new one is not ours.
    if (named.st_dev != mapped.st_dev || named.st_ino != mapped.st_ino)
        return "replaced by another file";
    const Layout &b = *mapping.layout;
    const bool header = b.magic == kMagic && b.version == kVersion && b.size == sizeof(Layout);
    // The file may have been cut after the look at its size: then the header read empty.
    if (cutShort(mapping))
        return "cut short";
    return header ? nullptr : "overwritten";
}

void empty(Mapping &mapping)
{
    if (mapping.layout && !emptyAt(uintptr_t(mapping.layout))) {
        std::fprintf(stderr, "karvex: no memory to replace a lost bench\n");
        std::abort();
    }
}

bool isBenchFile(int fd, int benchFd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    struct stat mine
    {
    };
    if (benchFd >= 0 && ::fstat(benchFd, &mine) == 0 && mine.st_dev == st.st_dev &&
        mine.st_ino == st.st_ino)
        return true;
    uint32_t magic = 0;
    ssize_t n = ::pread(fd, &magic, sizeof magic, 0);
    if (n < 0 && errno == EBADF) {
        // Opened for writing only: read through a description of our own.
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int reader = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0) {
            n = ::pread(reader, &magic, sizeof magic, 0);
            ::close(reader);
        }
    }
    return n == ssize_t(sizeof magic) && magic == kMagic;
}

uint64_t publish(Layout &bench, uint32_t kind, uint32_t card, uint32_t value, uint32_t extra)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const uint64_t seq = bench.eventHead.fetch_add(1, relaxed) + 1;
    const uint64_t timeNs = nowNs();
    const uint32_t pid = g_self.pid;
    Event &e = bench.events[seq & (kEventCapacity - 1)];
    e.seq.store(seq | kBusy, relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e.timeNs.store(timeNs, relaxed);
    e.kind.store(kind, relaxed);
    e.card.store(card, relaxed);
    e.value.store(value, relaxed);
    e.extra.store(extra, relaxed);
    e.pid.store(pid, relaxed);
    e.check.store(checkOf(seq, timeNs, kind, card, value, extra, pid), relaxed);
    e.seq.store(seq, std::memory_order_release);
    return timeNs;
}

bool readEvent(const Layout &bench, uint64_t seq, QSimEvent &out)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    if (seq == 0 || seq >= kBusy)
        return false;
    const Event &e = bench.events[seq & (kEventCapacity - 1)];
    if (e.seq.load(std::memory_order_acquire) != seq)
        return false;
    const QSimEvent c{seq,
                      e.timeNs.load(relaxed),
                      e.kind.load(relaxed),
                      e.card.load(relaxed),
                      e.value.load(relaxed),
                      e.extra.load(relaxed),
                      e.pid.load(relaxed)};
    const uint32_t check = e.check.load(relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.seq.load(relaxed) != seq ||
        check != checkOf(seq, c.timeNs, c.kind, c.card, c.value, c.extra, c.pid))
        return false;
    out = c;
    return true;
}

} // namespace simbench
