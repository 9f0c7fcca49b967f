#include <karvex/AppServices.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#else
#include <poll.h>
#include <unistd.h>

namespace karvex {

#endif

namespace {

TerminalAppServices terminalServices;
AppServices *defaultServices = nullptr;
AppServices *windowServices = nullptr;
AppServices *current = nullptr;

// 1: a byte, 0: end of input, -1: nothing to read now, -2: the input cannot be read.
int readByte(int fd, char &byte)
{
    for (;;) {
#ifdef Q_OS_WIN
        const int n = ::_read(fd, &byte, 1);
#else
        const ssize_t n = ::read(fd, &byte, 1);
#endif
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

void writeToStandardError(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

AppServices::~AppServices() = default;

AppServices &appServices()
{
    if (current)
        return *current;
    if (defaultServices)
        return *defaultServices;
    const QCoreApplication *app = QCoreApplication::instance();
    if (windowServices && app && app->inherits("QApplication"))
        return *windowServices;
    return terminalServices;
}

void setAppServices(AppServices *services)
{
    current = services;
}

AppServices *installedAppServices()
{
    return current;
}

void setDefaultAppServices(AppServices *services)
{
    defaultServices = services;
}

void setWindowAppServices(AppServices *services)
{
    windowServices = services;
}

TerminalAppServices::TerminalAppServices() = default;

TerminalAppServices::~TerminalAppServices()
{
    delete m_notifier;
}

int TerminalAppServices::ShowMessageBox(const QString &text, const QString &caption, uint32_t)
{
    QString out = m_prefix + plainLines(caption) + QLatin1Char('\n') + plainLines(text);
    if (!out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    writeToStandardError(out);
    waitForEnter();
    return karvex::BoxResult::Ok;
}

void TerminalAppServices::setPromptInput(int inputFd, const QString &prompt)
{
    delete m_notifier;
    m_notifier = nullptr;
    m_inputFd = inputFd;
    m_prompt = prompt;
    m_inputEnded = false;
    m_stopped = false;
}

void TerminalAppServices::stopWaiting()
{
    m_stopped = true;
    for (QEventLoop *loop : std::as_const(m_waits))
        loop->quit();
}

void TerminalAppServices::waitForEnter()
{
    if (m_inputFd < 0 || m_inputEnded || m_stopped)
        return;
    writeToStandardError(m_prompt);
    m_lineEnded = false;
    waitForLine();
    // A prompt that is a line of its own (a JSON object) needs no break after it.
    if ((!m_lineEnded || !::isatty(m_inputFd)) && !m_prompt.endsWith(QLatin1Char('\n')))
        writeToStandardError(QStringLiteral("\n"));
}

void TerminalAppServices::waitForLine()
{
#ifndef Q_OS_WIN
    // A console handle on Windows cannot be watched by a notifier: there the wait blocks.
    if (QCoreApplication::instance()) {
        if (!m_notifier) {
            m_notifier = new QSocketNotifier(qintptr(m_inputFd), QSocketNotifier::Read);
            QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] {
                if (!readOneByte() || m_waits.isEmpty())
                    return;
                m_waits.last()->quit();
            });
        }
        QEventLoop loop;
        m_waits.append(&loop);
        m_notifier->setEnabled(true);
        loop.exec();
        m_waits.removeLast();
        if (m_waits.isEmpty() || m_inputEnded)
            m_notifier->setEnabled(false);
        return;
    }
    // Without an event loop the wait blocks in the kernel: on a descriptor that does not block,
    // until poll says there is something to read, rather than asking read() again and again.
    while (!readOneByte()) {
        pollfd input{m_inputFd, POLLIN, 0};
        ::poll(&input, 1, -1);
    }
#else
    while (!readOneByte()) {
    }
#endif
}

bool TerminalAppServices::readOneByte()
{
    char byte = 0;
    switch (readByte(m_inputFd, byte)) {
    case 1:
        m_lineEnded = byte == '\n';
        return m_lineEnded;
    case -1:
        return false;
    default: // ended or unreadable: nobody is there to press Enter
        m_inputEnded = true;
        return true;
    }
}

void TerminalAppServices::ProcessMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TerminalAppServices::Sleep(uint32_t milliseconds)
{
    QThread::msleep(milliseconds);
}

void TerminalAppServices::ShowMessage(const QString &text)
{
    writeToStandardError(m_prefix + plainLines(text) + QLatin1Char('\n'));
}

QString plainLines(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\n' || c == u'\r') {
            out.append(u'\n');
            // A pair of different break characters is one break, in either order.
            if (i + 1 < text.size()) {
                const QChar next = text.at(i + 1);
                if ((next == u'\n' || next == u'\r') && next != c)
                    ++i;
            }
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace karvex
