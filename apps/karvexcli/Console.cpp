/*
 * Handles the command-line program's console. Results go to stdout as text or compact JSON lines,
 * and messages go to stderr made printable and optionally as JSON. Log lines are dropped rather
 * than allowed to block, with a count reported later. A Stopper turns stop signals, broken output
 * and deadlines into one stopRequested. On Unix the signal handler writes into a non-blocking
 * self-pipe that a socket notifier drains on the event loop; elsewhere a 50 ms timer reads a
 * sig_atomic_t.
 */
#include "Console.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool writeAll(std::FILE *stream, const QByteArray &bytes)
{
    // True only when every byte was written and the flush succeeded; a short write counts as
    // failure.
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) ==
               size_t(bytes.size()) &&
           std::fflush(stream) == 0;
}

#ifdef Q_OS_UNIX
int g_pipe[2] = {-1, -1};

extern "C" void onStopSignal(int signalNumber)
{
    // Only write is called here, and errno is restored because the handler may interrupt code that
    // is about to read it.
    const int saved = errno;
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
#else
volatile std::sig_atomic_t g_signal = 0;

extern "C" void onStopSignal(int signalNumber)
{
    // Only the most recent signal is kept.
    g_signal = signalNumber;
}
#endif

// A closed terminal (SIGHUP) and Ctrl+\ (SIGQUIT) stop as Ctrl+C does: the card is closed, never
// left held with its ports driven.
#ifdef Q_OS_UNIX
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#else
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
#endif

} // namespace

void Output::print(const QString &text, const QJsonObject &object)
{
    // Once the output has broken, every later line is dropped without another try.
    if (m_broken)
        return;
    const QByteArray line =
        m_json ? QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n' : text.toUtf8() + '\n';
    if (!writeAll(stdout, line)) {
        // Nobody reads any more (a pipe whose reader has gone): stop, and close the card cleanly.
        m_broken = true;
        m_stopper.request();
    }
}

namespace {

bool g_jsonStandardError = false;

QByteArray jsonLine(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

void setJsonStandardError(bool json)
{
    g_jsonStandardError = json;
}

bool jsonStandardError()
{
    return g_jsonStandardError;
}

QString printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        qsizetype length = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            length = 2;
        }
        if (QChar::isPrint(c)) {
            out += QStringView(text).mid(i, length);
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\r') {
            out += QStringLiteral("\\r");
        } else if (c == u'\t') {
            out += QStringLiteral("\\t");
        } else if (c == 0x1B) {
            out += QStringLiteral("\\e");
        } else if (c < 0x100) {
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u{%1}").arg(uint(c), 0, 16);
        }
        // Skips the second half of a pair that was taken whole.
        i += length - 1;
    }
    return out;
}

namespace {

void writeStandardErrorLine(const char *kind, const QString &line)
{
    const QString shown = printable(line);
    // Text mode writes in the local 8-bit encoding.
    writeAll(stderr, g_jsonStandardError ? jsonLine({{QLatin1String(kind), shown}})
                                         : shown.toLocal8Bit() + '\n');
}

} // namespace

namespace {
bool g_standardInputClosed = false;
} // namespace

void holdStandardDescriptors()
{
#ifdef Q_OS_UNIX
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // Only EBADF marks a closed descriptor. Filling it with /dev/null keeps files opened later
        // from taking number 0, 1 or 2 and receiving the program's standard output.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == STDIN_FILENO)
            g_standardInputClosed = true;
        // open() gives the lowest free number, which is this one: the lower ones are open.
        const int held = ::open("/dev/null", O_RDONLY);
        // Any other number means the hole was not filled here, so that descriptor is not kept.
        if (held >= 0 && held != fd)
            ::close(held);
    }
#endif
}

bool standardInputWasClosed()
{
    return g_standardInputClosed;
}

QString counted(qint64 count, const char *one, const char *many)
{
    // counted(1, "card", "cards") gives "1 card"; a count of 0 gives "0 cards".
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

QString promptLine(const QString &prompt)
{
    // The JSON prompt ends with a newline from jsonLine; the text prompt has none.
    return g_jsonStandardError ? QString::fromUtf8(jsonLine({{QStringLiteral("prompt"), prompt}}))
                               : prompt;
}

void stderrLine(const QString &line)
{
    writeStandardErrorLine("error", line);
}

void stoppedLine(const QString &line)
{
    writeStandardErrorLine("stopped", line);
}

namespace {

quint64 g_droppedLogLines = 0;

#ifdef Q_OS_UNIX
// The descriptor log lines go to. A pipe gets a description of its own, opened non-blocking, so
// that a write can never wait and the flags of the description the shell shares stay untouched;
// anything else (a terminal, a file, a socket) is written only when poll says it takes data now.
int logDescriptor()
{
    static const int fd = [] {
        struct stat info = {};
        if (::fstat(STDERR_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)) {
            // If reopening fails, the shared stderr descriptor is used.
            const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (own >= 0)
                return own;
        }
        return int(STDERR_FILENO);
    }();
    return fd;
}

// Writes the whole line now or nothing. A line within PIPE_BUF goes into a pipe in one piece.
bool writeNow(const QByteArray &bytes)
{
    const int fd = logDescriptor();
    pollfd ready = {fd, POLLOUT, 0};
    // A timeout of 0 means poll never waits: a stream not ready now makes the line count as
    // dropped.
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
        return false;
    std::fflush(stderr); // whatever stdio still holds goes first
    ssize_t n;
    do
        n = ::write(fd, bytes.constData(), size_t(bytes.size()));
    while (n < 0 && errno == EINTR);
    // A partial write is reported as not written.
    return n == bytes.size();
}
#else
bool writeNow(const QByteArray &bytes)
{
    return writeAll(stderr, bytes);
}
#endif

} // namespace

void logLine(const QString &line)
{
    // The text is cut to 4096 characters before escaping. Text mode then keeps at most 4095 bytes
    // plus the newline, and JSON mode keeps 2048 characters of the escaped text.
    constexpr qsizetype kLongest = 4096;
    const auto bytesOf = [](const QString &text) {
        const QString shown = printable(text.left(kLongest));
        return g_jsonStandardError ? jsonLine({{QStringLiteral("log"), shown.left(kLongest / 2)}})
                                   : shown.toLocal8Bit().left(kLongest - 1) + '\n';
    };
    const QByteArray bytes = bytesOf(line);
    // The note about earlier drops goes first. If it cannot be written, this line is dropped as
    // well: 3 dropped lines and a failed note make 4.
    if (g_droppedLogLines > 0) {
        const QByteArray note = bytesOf(QStringLiteral("karvex: %1 log lines dropped: standard "
                                                       "error was not taking any")
                                            .arg(g_droppedLogLines));
        if (!writeNow(note)) {
            ++g_droppedLogLines;
            return;
        }
        g_droppedLogLines = 0;
    }
    if (!writeNow(bytes))
        ++g_droppedLogLines;
}

Stopper::Stopper()
{
#ifdef Q_OS_UNIX
    // A reader that leaves a pipe must not kill the program while it holds a card, nor a file
    // that reaches the size limit (ulimit -f): the write fails and the program says why.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // The pipe is made once per process. Both ends are non-blocking, so a full pipe cannot block
    // the handler and the draining loop ends when the pipe is empty.
    if (g_pipe[0] < 0 && ::pipe(g_pipe) == 0) {
        for (const int fd : g_pipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    if (g_pipe[0] >= 0) {
        auto *notifier = new QSocketNotifier(qintptr(g_pipe[0]), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &Stopper::takeSignal);
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action after the first signal, so a second Ctrl+C ends the
    // program even when the stop hangs; SA_RESTART resumes interrupted system calls.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (const int s : kStopSignals)
        sigaction(s, &action, nullptr);
#else
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &Stopper::takeSignal);
    // Checked every 50 ms, so a signal is acted on within that time.
    poll->start(50);
    for (const int s : kStopSignals)
        std::signal(s, onStopSignal);
#endif
}

Stopper::~Stopper()
{
    // Puts every stop signal back to its default action.
    for (const int s : kStopSignals)
        std::signal(s, SIG_DFL);
}

void Stopper::takeSignal()
{
#ifdef Q_OS_UNIX
    char byte = 0;
    // Drains every pending byte and keeps the last signal number.
    while (::read(g_pipe[0], &byte, 1) == 1)
        m_signal = byte;
#else
    m_signal = g_signal;
#endif
    // g_signal is never cleared, so once it is set every tick calls request, which returns early
    // after the first.
    if (m_signal != 0)
        request();
}

void Stopper::request()
{
    // stopRequested is emitted at most once per Stopper.
    if (m_requested)
        return;
    m_requested = true;
    emit stopRequested();
}

void Stopper::runUntilStopped(qint64 milliseconds)
{
    // A stop requested earlier makes this return at once, without running the loop.
    if (m_requested)
        return;
    QEventLoop loop;
    connect(this, &Stopper::stopRequested, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    // The deadline ends the run through request, so it counts as a stop like the others; a
    // negative time waits only for a stop.
    connect(&deadline, &QTimer::timeout, this, &Stopper::request);
    if (milliseconds >= 0)
        deadline.start(std::chrono::milliseconds(milliseconds));
    loop.exec();
}

int KarvexServices::ShowMessageBox(const QString &text, const QString &caption, uint32_t flags)
{
    // The flags and the count are recorded before the box is shown, whichever way it is shown.
    m_lastFlags = flags;
    ++m_boxes;
    if (onBox)
        onBox(text, caption, flags);
    if (!g_jsonStandardError)
        return karvex::TerminalAppServices::ShowMessageBox(text, caption, flags);
    // Only the icon bits are compared; any icon other than warning is reported as information.
    const bool warning = (flags & karvex::BoxFlag::IconMask) == karvex::BoxFlag::IconWarning;
    writeAll(stderr, jsonLine({{QStringLiteral("message"), karvex::plainLines(text)},
                               {QStringLiteral("caption"), karvex::plainLines(caption)},
                               {QStringLiteral("icon"), warning ? QStringLiteral("warning")
                                                                : QStringLiteral("information")}}));
    waitForEnter();
    // In JSON mode the result is always Ok, after Enter.
    return karvex::BoxResult::Ok;
}
