#include "AppServices.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

namespace {

TerminalAppServices terminalServices;
AppServices *defaultServices = nullptr;
AppServices *current = nullptr;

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
    return defaultServices ? *defaultServices : terminalServices;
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

int TerminalAppServices::MessageBox(const QString &text, const QString &caption, uint32_t)
{
    writeToStandardError(plainLines(caption) + QStringLiteral(": ") + plainLines(text) +
                         QLatin1Char('\n'));
    return IDOK;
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
    writeToStandardError(plainLines(text) + QLatin1Char('\n'));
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
