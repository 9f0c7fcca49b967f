// karvex serve against a bare libmodbus server in one run: clients read the 24 discrete inputs in
// a loop on 127.0.0.1, one client and then four at once, and each server's requests per second
// and 99th-percentile latency are printed side by side. The bare server is the classic
// select() loop of modbus_receive and modbus_reply with no card behind it; karvex serve reads a
// simulated card of its own bench on every request.
//
//   serve_bench [SECONDS]      (default 2 s a round)
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Each client count is measured this many times per server, and main reports the median of the
// rounds.
constexpr int kRounds = 5;

// Result of one measure() call: requests per second, the 99th-percentile round trip in
// microseconds, and how many connects or reads failed.
struct Figures
{
    double perSecond = 0;
    double p99Us = 0;
    long failures = 0;
};

// The minimal libmodbus server: one thread, select() over every client.
class BareServer
{
public:
    // Port 0 lets the kernel choose a free port at listen time. The mapping holds 24 coils, 24
    // discrete inputs, 3 holding registers and 2 input registers, so the clients' read of 24
    // inputs from address 0 fits exactly.
    BareServer()
        : m_context(modbus_new_tcp("127.0.0.1", 0)), m_mapping(modbus_mapping_new(24, 24, 3, 2))
    {
        m_listen = modbus_tcp_listen(m_context, 16);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        // Since port 0 was asked for, getsockname is the only way to learn the chosen port. It
        // runs before the thread starts, so port() is valid as soon as the constructor returns.
        getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~BareServer()
    {
        // run() sees the flag only between select calls, which time out after 100 ms, so join can
        // wait up to about that long.
        m_stop = true;
        m_thread.join();
        // run() never removes the listening socket from m_all, so this loop closes it along with
        // every client still open. It reads m_all only after join, so the server thread is no
        // longer touching it.
        for (int fd = 0; fd <= m_max; ++fd)
            if (FD_ISSET(fd, &m_all))
                close(fd);
        modbus_mapping_free(m_mapping);
        modbus_free(m_context);
    }
    int port() const { return m_port; }

private:
    // Each pass accepts any new client and answers at most one request on each ready client
    // socket.
    void run()
    {
        FD_ZERO(&m_all);
        FD_SET(m_listen, &m_all);
        m_max = m_listen;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!m_stop) {
            // select overwrites the set it is given, so a fresh copy of m_all is taken each pass.
            fd_set ready = m_all;
            timeval wait{0, 100000};
            // Both a timeout (0) and an error (-1) just restart the loop, which then checks m_stop
            // again.
            if (select(m_max + 1, &ready, nullptr, nullptr, &wait) <= 0)
                continue;
            for (int fd = 0; fd <= m_max; ++fd) {
                if (!FD_ISSET(fd, &ready))
                    continue;
                if (fd == m_listen) {
                    const int client = accept(m_listen, nullptr, nullptr);
                    if (client >= 0) {
                        FD_SET(client, &m_all);
                        m_max = std::max(m_max, client);
                    }
                    continue;
                }
                // One context serves every client: its socket is switched to the ready descriptor
                // before each receive and reply.
                modbus_set_socket(m_context, fd);
                const int length = modbus_receive(m_context, query);
                // A length of zero sends nothing and keeps the connection open.
                if (length > 0) {
                    modbus_reply(m_context, query, length, m_mapping);
                } else if (length < 0) {
                    // A negative length, such as when the client has closed, drops the socket.
                    // m_max is never lowered, so later passes scan up to the highest descriptor
                    // ever seen.
                    close(fd);
                    FD_CLR(fd, &m_all);
                }
            }
        }
    }

    modbus_t *m_context;
    modbus_mapping_t *m_mapping;
    int m_listen = -1;
    int m_port = 0;
    int m_max = 0;
    // Holds the listening socket and every open client. Only the server thread touches it until
    // the destructor joins.
    fd_set m_all{};
    // Atomic because the destructor writes it on one thread while run() reads it on the server
    // thread.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// karvex serve on a private bench of its own, on a free port.
class KarvexServer
{
public:
    KarvexServer()
    {
        // mkdtemp fills in the X's in place. The directory becomes the child's XDG_RUNTIME_DIR,
        // and the destructor's rmdir removes it only if it is empty.
        char runtime[] = "/tmp/serve-bench-XXXXXX";
        m_runtime = mkdtemp(runtime);
        int out[2];
        if (pipe(out) != 0)
            std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            // The child's stderr goes into the pipe, where the server announces the port it is
            // listening on.
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            setenv("KARVEX_BENCH", "private", 1);
            setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
            execl(KARVEX_PROGRAM, "karvex", "serve", "--listen", "127.0.0.1:0", "--cards", "1",
                  static_cast<char *>(nullptr));
            // If execl fails, the child exits, and the parent then reads end-of-file and reports
            // what it has collected so far.
            _exit(127);
        }
        // Closing the parent's write end lets read return 0 once the child is gone, instead of
        // blocking forever.
        close(out[1]);
        std::string seen;
        char buffer[256];
        const char *key = "listening on 127.0.0.1:";
        size_t at;
        // A read can return part of a line, so reading continues until the key and a newline after
        // it have both arrived.
        while ((at = seen.find(key)) == std::string::npos ||
               seen.find('\n', at) == std::string::npos) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "serve_bench: karvex serve did not start: %s\n", seen.c_str());
                std::exit(1);
            }
            seen.append(buffer, size_t(n));
        }
        m_port = std::atoi(seen.c_str() + at + std::strlen(key));
        m_log = out[0]; // left open and unread: the server logs only connections
    }
    ~KarvexServer()
    {
        kill(m_pid, SIGTERM);
        // Reaps the child after SIGTERM. The log pipe is closed only once the child has exited.
        waitpid(m_pid, nullptr, 0);
        close(m_log);
        rmdir(m_runtime.c_str());
    }
    int port() const { return m_port; }

private:
    std::string m_runtime;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_log = -1;
};

// Each client thread writes only its own latency vector, so no locking is needed. The vectors are
// merged once every thread has joined.
Figures measure(int port, int clients, double seconds)
{
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    // One shared deadline, computed before any thread starts, ends every client's loop.
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            modbus_t *client = modbus_new_tcp("127.0.0.1", port);
            modbus_set_slave(client, 1);
            // A failed connect counts one failure and adds no samples.
            if (modbus_connect(client) != 0) {
                ++failures;
                modbus_free(client);
                return;
            }
            uint8_t bits[24];
            std::vector<double> &mine = latencies[size_t(c)];
            mine.reserve(200000);
            // `now` takes the previous read's end time, so back-to-back samples leave no gap. The
            // last read may finish past the deadline.
            for (Clock::time_point now = Clock::now(); now < end;) {
                const int read = modbus_read_input_bits(client, 0, 24, bits);
                const Clock::time_point after = Clock::now();
                // Failed reads are still timed and counted toward throughput.
                if (read != 24)
                    ++failures;
                mine.push_back(std::chrono::duration<double, std::micro>(after - now).count());
                now = after;
            }
            modbus_close(client);
            modbus_free(client);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::vector<double> all;
    for (const std::vector<double> &some : latencies)
        all.insert(all.end(), some.begin(), some.end());
    Figures figures;
    figures.failures = failures;
    // The list is empty only when every connect failed; zero figures are then returned.
    if (all.empty())
        return figures;
    std::sort(all.begin(), all.end());
    // Throughput is divided by the nominal duration, not the measured one.
    figures.perSecond = double(all.size()) / seconds;
    // The index is floor(n×0.99), capped at n−1: n=100 gives 99, the largest sample; n=1000 gives
    // 990.
    figures.p99Us = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
    return figures;
}

// The median of each figure on its own; failures summed.
Figures median(std::vector<Figures> runs)
{
    Figures out;
    for (const Figures &run : runs)
        out.failures += run.failures;
    // `runs` is a copy, so reordering it leaves the caller's list alone. With 5 runs, middle is 2;
    // with an even count it picks the upper middle.
    const size_t middle = runs.size() / 2;
    std::nth_element(runs.begin(), runs.begin() + long(middle), runs.end(),
                     [](const Figures &a, const Figures &b) { return a.perSecond < b.perSecond; });
    out.perSecond = runs[middle].perSecond;
    // Selected separately, so the median throughput and the median p99 may come from different
    // rounds.
    std::nth_element(runs.begin(), runs.begin() + long(middle), runs.end(),
                     [](const Figures &a, const Figures &b) { return a.p99Us < b.p99Us; });
    out.p99Us = runs[middle].p99Us;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // atof returns 0 for text that is not a number, which the check below rejects.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: serve_bench [SECONDS]\n");
        return 2;
    }
    // With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    BareServer bare;
    KarvexServer karvex;
    std::printf("reading 24 discrete inputs on 127.0.0.1: medians of %d rounds of %.1f s\n",
                kRounds, seconds);
    std::printf("%-8s %-14s %12s %10s %9s\n", "clients", "server", "requests/s", "p99 us",
                "failures");
    int status = 0;
    for (const int clients : {1, 4}) {
        // Rounds taken in turn and their medians: the machine is shared, and a burst of someone
        // else's work should not land on one server only.
        std::vector<Figures> base;
        std::vector<Figures> ours;
        for (int round = 0; round < kRounds; ++round) {
            base.push_back(measure(bare.port(), clients, seconds));
            ours.push_back(measure(karvex.port(), clients, seconds));
        }
        const Figures b = median(base);
        const Figures o = median(ours);
        std::printf("%-8d %-14s %12.0f %10.1f %9ld\n", clients, "bare libmodbus", b.perSecond,
                    b.p99Us, b.failures);
        // The percentage is shown as 0 when the bare server made no requests, avoiding a division
        // by zero.
        std::printf("%-8d %-14s %12.0f %10.1f %9ld   %.0f %% of bare\n", clients, "karvex serve",
                    o.perSecond, o.p99Us, o.failures,
                    b.perSecond > 0 ? 100.0 * o.perSecond / b.perSecond : 0.0);
        // Any failure on either server makes the exit status 1.
        if (o.failures || b.failures)
            status = 1;
    }
    return status;
}
