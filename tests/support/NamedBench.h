// A simulated bench that a test shares with the programs it starts and with nobody else: a name
// of its own in a runtime folder of its own, fresh for every test function.
#pragma once

#include <karvex/qlib32sim.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

class NamedBench
{
public:
    // Call once, before any bench is used: the library names bench files after this folder.
    bool setUp()
    {
        if (!m_runtime.isValid())
            return false;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        return true;
    }

    // A fresh bench, card 1 attached and healthy, in use by this process.
    bool use(const QString &prefix)
    {
        m_name = QStringLiteral("%1-%2-%3")
                     .arg(prefix)
                     .arg(QCoreApplication::applicationPid())
                     .arg(++m_count);
        return QSimUseBench(m_name.toUtf8().constData()) == 1;
    }

    // Leaves the bench and removes its file.
    void leave()
    {
        const QString path = QString::fromUtf8(QSimBenchPath());
        QSimUseBench("private");
        QFile::remove(path);
    }

    // The environment under which a program started by the test works on this bench.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KARVEX_BENCH"), m_name);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        return env;
    }

private:
    QTemporaryDir m_runtime;
    QString m_name;
    int m_count = 0;
};
