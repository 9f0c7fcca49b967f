// karvex mqtt measured against a bare libmosquitto publisher and subscriber on the same broker, in
// the same run: (a) an input change on the card to its line message at a subscriber, (b) a line
// command to the write on the card, (c) eight bridges on one broker with twenty subscribers.
//
//   mqtt_bench [SECONDS] [--interval S] [--broker-nodelay] [-- BRIDGE-OPTIONS]
//
// --interval is passed to the bridge; --broker-nodelay sets the broker's set_tcp_nodelay, for the
// broker's sends to the bridge are otherwise held by Nagle's algorithm until the bridge's delayed
// acknowledgement, up to 40 ms on a command that follows an answer.
//
// Everything runs on a broker and on simulated benches of the bench's own, in a runtime folder of
// its own, so no card, bench or broker of a person is touched. Latencies are CLOCK_MONOTONIC,
// the clock of the bench's events.
#include <karvex/qlib32sim.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <mosquitto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Same clock as the ev.timeNs stamps read back from the bench's event log in commands, so the two
// subtract directly.
uint64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Sleeps to an absolute time, so that a slow round does not slow the pace of the rounds after it.
void sleepUntil(uint64_t ns)
{
    // Splits absolute nanoseconds, e.g. 5250000000 becomes {5, 250000000}.
    timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Calls act total times, rate times a second, each on its own deadline from now, so that one late
// call does not make the ones after it late too.
template <typename Act> void paced(size_t total, int rate, Act act)
{
    // Integer period: 1000 a second gives 1000000 ns, 200 gives 5000000, 20 gives 50000000; the
    // first call comes one period after now, and rate must be above zero.
    const uint64_t period = 1000000000u / uint64_t(rate);
    uint64_t next = nowNs();
    for (size_t i = 0; i < total; ++i) {
        next += period;
        sleepUntil(next);
        act();
    }
}

// Takes the vector by value so the caller's arrival order, used to pair messages with send times,
// survives the sort; p = 1.0 picks the maximum, p = 0.5 of 5000 values picks index 2500.
double percentileMs(std::vector<uint64_t> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return double(values[size_t(p * double(values.size() - 1) + 0.5)]) / 1e6;
}

// Binding port 0 on loopback lets the kernel pick an unused port; it is read back with getsockname
// and the socket closed, and the broker is then told to listen on that number.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(qint64 pid)
{
    // A process that has gone or a file that cannot be read yields 0.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = stat.readAll();
    // The name may hold spaces; the fields count from the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0.0;
    // Counting from the state field after ')' as index 0, indices 11 and 12 are utime and stime in
    // clock ticks, turned into seconds by _SC_CLK_TCK.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// A subscriber on its own network thread, stamping each message as it arrives.
class Subscriber
{
public:
    // retained marks the copies the broker hands over on subscribing; arrivedNs is stamped on the
    // network thread before the lock is taken.
    struct Message
    {
        std::string topic;
        std::string payload;
        bool retained;
        uint64_t arrivedNs;
    };

    Subscriber(const std::string &id, quint16 port, const std::string &filter) : m_filter(filter)
    {
        m_mosq = mosquitto_new(id.c_str(), true, this);
        // The subscription is made inside the connect callback, so it is made again whenever the
        // connection is made; m_subscribed turns true at the first grant and stays true.
        mosquitto_connect_callback_set(m_mosq, [](mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->m_filter.c_str(),
                                    1);
        });
        mosquitto_subscribe_callback_set(m_mosq,
                                         [](mosquitto *, void *self, int, int, const int *) {
                                             static_cast<Subscriber *>(self)->m_subscribed = true;
                                         });
        mosquitto_message_callback_set(
            m_mosq, [](mosquitto *, void *self, const mosquitto_message *msg) {
                const uint64_t arrived = nowNs();
                auto *me = static_cast<Subscriber *>(self);
                std::lock_guard<std::mutex> lock(me->m_lock);
                me->m_messages.push_back(
                    {msg->topic,
                     std::string(static_cast<const char *>(msg->payload), size_t(msg->payloadlen)),
                     msg->retain, arrived});
            });
        // Asynchronous: the network thread started next completes the connection, so the
        // constructor returns before the subscription stands and callers poll subscribed().
        mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    bool subscribed() const { return m_subscribed; }
    // A copy taken under the lock, so the caller can walk it while the network thread keeps
    // appending.
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }
    bool has(const std::string &topic)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::any_of(m_messages.begin(), m_messages.end(),
                           [&](const Message &m) { return m.topic == topic; });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.clear();
    }
    // Publishes on the same connection, for the commands.
    void publish(const std::string &topic, const std::string &payload)
    {
        mosquitto_publish(m_mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
    }

private:
    mosquitto *m_mosq = nullptr;
    std::string m_filter;
    std::atomic<bool> m_subscribed{false};
    std::mutex m_lock;
    std::vector<Message> m_messages;
};

// Polls ready every 10 ms until it holds or timeoutMs of sleeping has passed, then asks once more
// so a condition met during the last sleep still counts; the time ready() itself takes is not
// counted.
bool waitFor(const std::function<bool()> &ready, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (ready())
            return true;
        QThread::msleep(10);
    }
    return ready();
}

// A process started by the bench and ended by its pid.
struct Child
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    // A process already ended is left alone; otherwise SIGTERM, and SIGKILL if it has not exited
    // within 5 s.
    ~Child()
    {
        if (process->state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process->processId()), SIGTERM);
        if (!process->waitForFinished(5000)) {
            ::kill(pid_t(process->processId()), SIGKILL);
            process->waitForFinished(5000);
        }
    }
};

// Members are destroyed in reverse order: the bridges end first, then the broker, and the
// temporary folder is removed last.
struct Run
{
    QTemporaryDir runtime;
    quint16 port = 0;
    QString interval;           // empty: the bridge's default
    bool brokerNoDelay = false; // the broker's sends without Nagle's delay
    QStringList bridgeOptions;  // after --: more options for every bridge
    Child broker;
    std::vector<std::unique_ptr<Child>> bridges;

    bool startBroker()
    {
        port = freePort();
        // The config names the user running the bench, or root when getpwuid finds no entry.
        const passwd *me = ::getpwuid(::getuid());
        const QString config = runtime.filePath(QStringLiteral("mosquitto.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // Loopback only, no persistence, anonymous clients, a queue of up to 100000 messages per
        // client, and set_tcp_nodelay only with --broker-nodelay.
        file.write(QStringLiteral("listener %1 127.0.0.1\npersistence false\nlog_dest stderr\n"
                                  "allow_anonymous true\nuser %2\nmax_queued_messages 100000\n%3")
                       .arg(port)
                       .arg(QString::fromLocal8Bit(me ? me->pw_name : "root"))
                       .arg(brokerNoDelay ? QStringLiteral("set_tcp_nodelay true\n") : QString())
                       .toUtf8());
        file.close();
        // Looked up on PATH first, then in /usr/sbin.
        QString program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
        if (program.isEmpty())
            program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                     {QStringLiteral("/usr/sbin")});
        broker.process->setStandardErrorFile(runtime.filePath(QStringLiteral("mosquitto.log")));
        broker.process->start(program, {QStringLiteral("-c"), config});
        // Started does not mean listening: ready is when a TCP connect to the port succeeds, tried
        // every 10 ms for up to 5 s.
        if (!broker.process->waitForStarted(5000))
            return false;
        return waitFor(
            [&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(port);
                const bool ok =
                    ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
                ::close(fd);
                return ok;
            },
            5000);
    }

    // Starts one bridge on the given bench with its node name and card list, its runtime folder
    // set to the run's own so it finds the benches made there, its standard error in NODE.log;
    // returns the pid, or 0 if it did not start, and only a started one is kept in bridges.
    qint64 startBridge(const QString &bench, const QString &node, const QString &cards)
    {
        auto child = std::make_unique<Child>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KARVEX_BENCH"), bench);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        child->process->setProcessEnvironment(env);
        child->process->setStandardErrorFile(runtime.filePath(node + QStringLiteral(".log")));
        child->process->setStandardOutputFile(QProcess::nullDevice());
        QStringList args{QStringLiteral("mqtt"),
                         QStringLiteral("--broker"),
                         QStringLiteral("127.0.0.1:%1").arg(port),
                         QStringLiteral("--node"),
                         node,
                         QStringLiteral("--cards"),
                         cards};
        if (!interval.isEmpty())
            args << QStringLiteral("--interval") << interval;
        args += bridgeOptions;
        child->process->start(QStringLiteral(KARVEX_PROGRAM), args);
        if (!child->process->waitForStarted(10000))
            return 0;
        const qint64 pid = child->process->processId();
        bridges.push_back(std::move(child));
        return pid;
    }
};

// Runs mqtt_bare on the same broker with its default rate of 1000 and QoS 1, echoes its line and
// returns the number after " p99 ", e.g. "p99 0.412 ms" gives 0.412; -1 if the line lacks it.
double bareP99(quint16 port, double seconds)
{
    QProcess bare;
    bare.start(QStringLiteral(MQTT_BARE),
               {QStringLiteral("127.0.0.1"), QString::number(port), QString::number(seconds)});
    // Allows the run's length plus 30 s.
    bare.waitForFinished(int(seconds * 1000) + 30000);
    const QByteArray out = bare.readAllStandardOutput().trimmed();
    std::printf("%s\n", out.constData());
    const int at = out.indexOf(" p99 ");
    return at < 0 ? -1.0 : out.mid(at + 5).split(' ').value(0).toDouble();
}

void verdict(const char *what, double bridge, double bare)
{
    // Positive over means the bridge is slower; bare >= 0 rules out a bare run that gave no
    // number.
    const double over = bridge - bare;
    std::printf("%s: p99 bridge %.3f ms vs bare %.3f ms: %+.3f ms (goal <= +2 ms): %s\n", what,
                bridge, bare, over, over <= 2.0 && bare >= 0 ? "ok" : "MISSED");
}

// (a) Line 0 of card 1 toggled from outside RATE times a second; each change to its message.
double inputChanges(Run &run, double seconds, int rate)
{
    Subscriber sub("bench-a", run.port, "karvex/b/card1/line/0");
    const std::string topic = "karvex/b/card1/line/0";
    if (!waitFor([&] { return sub.subscribed() && sub.has(topic); }, 30000)) {
        std::printf("inputs: the bridge never published card 1\n");
        return -1;
    }
    // Messages still arriving from the bridge's start land during this pause and are cleared with
    // the rest.
    QThread::msleep(300);
    uint32_t levels = QSimInputLevels(0) & 0xFFFFFFu;
    char expect = (levels & 1u) ? '0' : '1'; // the first change's value
    sub.clear();
    const size_t total = size_t(seconds * rate);
    std::vector<uint64_t> sent;
    sent.reserve(total);
    paced(total, rate, [&] {
        levels ^= 1u;
        sent.push_back(nowNs());
        QSimSetInputLevels(0, levels);
    });
    waitFor([&] { return sub.messages().size() >= total; }, 3000);
    const std::vector<Subscriber::Message> got = sub.messages();
    std::vector<uint64_t> latencies;
    size_t reordered = 0;
    // Messages pair with changes by position, the i-th message against the i-th change; a payload
    // other than the alternating expectation counts as out of turn.
    for (size_t i = 0; i < got.size() && i < total; ++i) {
        if (got[i].payload != std::string(1, expect))
            ++reordered;
        expect = expect == '1' ? '0' : '1';
        latencies.push_back(got[i].arrivedNs - sent[i]);
    }
    // Lost is signed, so more messages than changes shows as a negative number.
    std::printf("inputs: changed %zu received %zu lost %zd out of turn %zu p50 %.3f ms p99 %.3f ms "
                "max %.3f ms\n",
                total, got.size(), ssize_t(total) - ssize_t(got.size()), reordered,
                percentileMs(latencies, 0.5), percentileMs(latencies, 0.99),
                percentileMs(latencies, 1.0));
    return percentileMs(latencies, 0.99);
}

// (b) Line 5 commands RATE times a second; each to the write it makes on the card.
double commands(Run &run, double seconds, int rate)
{
    // Whatever arrives on the card's error topic during the run is reported as refused; the same
    // connection publishes the commands.
    Subscriber sub("bench-b", run.port, "karvex/b/card1/error");
    if (!waitFor([&] { return sub.subscribed(); }, 10000))
        return -1;
    // Port 0 is switched to output first, with a second for that to take effect before the
    // starting latch is read.
    sub.publish("karvex/b/card1/port/0/direction/set", "out");
    QThread::msleep(1000);
    bool high = !(QSimOutputLatch(0) & (1u << 5));
    // Only events after this sequence number belong to this part.
    const uint64_t head = QSimEventHead();
    const size_t total = size_t(seconds * rate);
    std::vector<uint64_t> sent;
    std::vector<bool> values;
    sent.reserve(total);
    paced(total, rate, [&] {
        sent.push_back(nowNs());
        values.push_back(high);
        sub.publish("karvex/b/card1/line/5/set", high ? "1" : "0");
        high = !high;
    });
    // Two seconds for the last commands to reach the card.
    QThread::msleep(2000);
    std::vector<uint64_t> writes;
    size_t wrong = 0;
    // Walks the bench's event log from head + 1 to the current head, keeping writes on card index
    // 0 (the bridge's card 1); the n-th write is checked against the n-th sent value and paired
    // with its send time.
    for (uint64_t seq = head + 1; seq <= QSimEventHead(); ++seq) {
        QSimEvent ev{};
        if (QSimEventAt(seq, &ev) != 1 || ev.kind != QSIM_EV_WRITE || ev.card != 0)
            continue;
        if (writes.size() < values.size() && bool(ev.value & (1u << 5)) != values[writes.size()])
            ++wrong;
        writes.push_back(ev.timeNs);
    }
    std::vector<uint64_t> latencies;
    for (size_t i = 0; i < writes.size() && i < total; ++i)
        latencies.push_back(writes[i] - sent[i]);
    std::printf("commands: sent %zu writes %zu out of turn %zu refused %zu p50 %.3f ms p99 %.3f ms "
                "max %.3f ms\n",
                total, writes.size(), wrong, sub.messages().size(), percentileMs(latencies, 0.5),
                percentileMs(latencies, 0.99), percentileMs(latencies, 1.0));
    return percentileMs(latencies, 0.99);
}

// (c) Eight bridges, each on a bench of its own with its eight cards, twenty subscribers on
// everything; line 0 of every card toggled RATE times a second.
void scale(Run &run, double seconds, int rate)
{
    constexpr int bridges = 8, cards = 8, subscribers = 20;
    const QString tag = QString::number(QCoreApplication::applicationPid());
    std::vector<QString> benches;
    for (int b = 0; b < bridges; ++b) {
        // Names carry this process's pid, e.g. mqttbench-4242-n3 for the third bridge.
        benches.push_back(QStringLiteral("mqttbench-%1-n%2").arg(tag).arg(b + 1));
        // Selects each bench in turn and attaches cards 1 to 7 on it; the drivers use cards 0 to
        // 7.
        QSimUseBench(benches.back().toUtf8().constData());
        for (uint32_t c = 1; c < cards; ++c)
            QSimAttach(c);
    }
    // One driver process a bench, forked before any thread of this process is started here, each
    // waiting on a pipe for the start.
    std::vector<int> go;
    std::vector<pid_t> drivers;
    const size_t total = size_t(seconds * rate);
    for (int b = 0; b < bridges; ++b) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            char byte;
            // Blocks until the parent writes one byte; if the write end is closed without one,
            // read returns 0 and the child exits with 1.
            if (::read(fds[0], &byte, 1) != 1)
                ::_exit(1);
            QSimUseBench(benches[size_t(b)].toUtf8().constData());
            uint32_t levels[cards] = {};
            for (uint32_t c = 0; c < cards; ++c)
                levels[c] = QSimInputLevels(c) & 0xFFFFFFu;
            paced(total, rate, [&] {
                for (uint32_t c = 0; c < cards; ++c)
                    QSimSetInputLevels(c, levels[c] ^= 1u);
            });
            ::_exit(0);
        }
        ::close(fds[0]);
        go.push_back(fds[1]);
        drivers.push_back(pid);
    }
    QSimUseBench("private");

    std::vector<qint64> pids;
    for (int b = 0; b < bridges; ++b)
        pids.push_back(run.startBridge(benches[size_t(b)], QStringLiteral("n%1").arg(b + 1),
                                       QStringLiteral("1,2,3,4,5,6,7,8")));
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int s = 0; s < subscribers; ++s)
        subs.push_back(
            std::make_unique<Subscriber>("bench-c" + std::to_string(s), run.port, "karvex/#"));
    const bool ready = waitFor(
        [&] {
            for (auto &sub : subs) {
                if (!sub->subscribed())
                    return false;
                for (int b = 1; b <= bridges; ++b)
                    if (!sub->has("karvex/n" + std::to_string(b) + "/card8/line/0"))
                        return false;
            }
            return true;
        },
        60000);
    if (!ready)
        std::printf("scale: not every bridge was seen by every subscriber in 60 s\n");
    QThread::msleep(500);
    for (auto &sub : subs)
        sub->clear();
    // CPU baselines are taken just before the drivers start, so start-up is not counted.
    std::vector<double> cpuBefore;
    for (qint64 pid : pids)
        cpuBefore.push_back(cpuSeconds(pid));
    const double brokerBefore = cpuSeconds(run.broker.process->processId());
    // One byte on each pipe releases the drivers nearly together.
    for (int fd : go) {
        const char byte = 1;
        if (::write(fd, &byte, 1) != 1)
            std::printf("scale: a driver did not start\n");
        ::close(fd);
    }
    // Every driver has finished its total rounds once this returns.
    for (pid_t pid : drivers)
        ::waitpid(pid, nullptr, 0);
    // Every subscriber should get every line message: total for each of 64 cards.
    const size_t expected = total * size_t(bridges * cards);
    auto lineMessages = [](const std::vector<Subscriber::Message> &all) {
        return size_t(std::count_if(all.begin(), all.end(), [](const Subscriber::Message &m) {
            return !m.retained && m.topic.find("/line/0") != std::string::npos &&
                   m.topic.find("/set") == std::string::npos;
        }));
    };
    // Up to 10 s more for the last messages.
    waitFor(
        [&] {
            for (auto &sub : subs)
                if (lineMessages(sub->messages()) < expected)
                    return false;
            return true;
        },
        10000);
    size_t worst = expected, lostAt = 0, outOfTurn = 0;
    for (auto &sub : subs) {
        const std::vector<Subscriber::Message> all = sub->messages();
        const size_t got = lineMessages(all);
        worst = std::min(worst, got);
        if (got < expected)
            ++lostAt;
        // Last payload per topic; since every change flips the level, two equal payloads in a row
        // on one topic count as a repeat.
        std::map<std::string, std::string> last;
        for (const auto &m : all) {
            if (m.retained || m.topic.find("/line/0") == std::string::npos ||
                m.topic.find("/set") != std::string::npos)
                continue;
            auto it = last.find(m.topic);
            if (it != last.end() && it->second == m.payload)
                ++outOfTurn;
            last[m.topic] = m.payload;
        }
    }
    std::printf("scale: %d bridges x %d cards, %d subscribers, %zu changes a card in %.0f s: "
                "each subscriber expected %zu line messages, fewest received %zu, subscribers "
                "missing some %zu, repeats %zu: %s\n",
                bridges, cards, subscribers, total, seconds, expected, worst, lostAt, outOfTurn,
                lostAt == 0 && outOfTurn == 0 ? "none lost" : "LOST");
    // CPU share of one core, e.g. 1.20 s over a 5 s run is 24%.
    for (int b = 0; b < bridges; ++b)
        std::printf("scale: bridge n%d CPU %.2f s over the %.0f s run (%.0f%% of a core)\n", b + 1,
                    cpuSeconds(pids[size_t(b)]) - cpuBefore[size_t(b)], seconds,
                    100.0 * (cpuSeconds(pids[size_t(b)]) - cpuBefore[size_t(b)]) / seconds);
    std::printf("scale: broker CPU %.2f s\n",
                cpuSeconds(run.broker.process->processId()) - brokerBefore);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    double seconds = 5;
    Run run;
    for (int i = 0; i < args.size(); ++i) {
        // A bare positive number sets the seconds; everything after -- goes unchanged to every
        // bridge.
        if (args[i] == QStringLiteral("--interval") && i + 1 < args.size())
            run.interval = args[++i];
        else if (args[i] == QStringLiteral("--broker-nodelay"))
            run.brokerNoDelay = true;
        else if (args[i] == QStringLiteral("--")) {
            run.bridgeOptions = args.mid(i + 1);
            break;
        } else if (args[i].toDouble() > 0)
            seconds = args[i].toDouble();
        else {
            std::fprintf(stderr, "usage: mqtt_bench [SECONDS] [--interval S] [--broker-nodelay] "
                                 "[-- BRIDGE-OPTIONS]\n");
            return 2;
        }
    }
    if (!run.runtime.isValid())
        return 1;
    // The benches are named after this folder: nobody else's bench is touched.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run.runtime.path()));
    mosquitto_lib_init();
    if (!run.startBroker()) {
        std::fprintf(stderr, "mqtt_bench: mosquitto did not start\n");
        return 1;
    }
    std::printf("mqtt_bench: %.0f s a part, bridge interval %s, broker set_tcp_nodelay %s, bridge "
                "options: %s\n",
                seconds, run.interval.isEmpty() ? "default" : qPrintable(run.interval),
                run.brokerNoDelay ? "true" : "false",
                qPrintable(run.bridgeOptions.join(QLatin1Char(' '))));
    std::fflush(stdout);

    const QString bench = QStringLiteral("mqttbench-%1-b").arg(QCoreApplication::applicationPid());
    QSimUseBench(bench.toUtf8().constData());
    // One bridge, node b, card 1 only, on the bench this process has just selected, so its own
    // QSim calls in parts (a) and (b) reach the same bench.
    run.startBridge(bench, QStringLiteral("b"), QStringLiteral("1"));
    // The bare yardstick runs first, on the same broker, before the bridge is driven.
    const double bare = bareP99(run.port, seconds);
    const double inputs = inputChanges(run, seconds, 1000);
    verdict("inputs", inputs, bare);
    std::fflush(stdout);
    const double sets = commands(run, seconds, 200);
    verdict("commands", sets, bare);
    std::fflush(stdout);
    // Clearing the vector ends the bridge through its Child destructor before this process leaves
    // the bench.
    run.bridges.clear();
    QSimUseBench("private");

    // The scale part toggles at 20 a second on every card.
    scale(run, seconds, 20);
    std::fflush(stdout);
    run.bridges.clear();
    mosquitto_lib_cleanup();
    return 0;
}
