#include "Verbs.h"

#include "Arguments.h"

qint64 Invocation::durationMs(qint64 fallback) const
{
    const QString name = QStringLiteral("seconds");
    return options.isSet(name) ? parseDurationMs(options.value(name), name) : fallback;
}

QCommandLineOption portOption()
{
    return QCommandLineOption(QStringLiteral("port"),
                              QStringLiteral("Only port N (0, 1 or 2): lines 8N to 8N+7."),
                              QStringLiteral("N"));
}

QCommandLineOption secondsOption(const QString &meaning)
{
    return QCommandLineOption(QStringLiteral("seconds"), meaning, QStringLiteral("S"));
}
