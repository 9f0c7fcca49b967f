// A real mosquitto broker for a test: on a free loopback port of its own, with a configuration in
// a folder of its own, started by the test and ended by its pid. Stop() and start() again on the
// same port, as a broker that went away and came back.
#pragma once

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

class Broker
{
public:
    // Users and passwords: none (anonymous), or one user whose password is given.
    explicit Broker(const QString &user = {}, const QString &password = {})
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        // Run as whoever runs the test: a broker started as root would otherwise drop to a user
        // of its own, who cannot read the test's folder.
        const passwd *me = ::getpwuid(::getuid());
        QString config = QStringLiteral("listener %1 127.0.0.1\npersistence false\n"
                                        "log_dest stderr\nuser %2\n")
                             .arg(m_port)
                             .arg(QString::fromLocal8Bit(me ? me->pw_name : "root"));
        if (user.isEmpty()) {
            config += QStringLiteral("allow_anonymous true\n");
        } else {
            const QString passwords = m_dir.filePath(QStringLiteral("passwords"));
            QFile(passwords).open(QIODevice::WriteOnly);
            QProcess::execute(QStringLiteral("mosquitto_passwd"),
                              {QStringLiteral("-b"), passwords, user, password});
            config += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords);
        }
        m_config = m_dir.filePath(QStringLiteral("mosquitto.conf"));
        QFile file(m_config);
        if (file.open(QIODevice::WriteOnly))
            file.write(config.toUtf8());
    }
    ~Broker() { stop(); }
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    static QString program()
    {
        QString found = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
        if (found.isEmpty())
            found = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                   {QStringLiteral("/usr/sbin")});
        return found;
    }

    // More lines of configuration for the listener, before start() (such as TLS files).
    void configure(const QString &lines)
    {
        QFile file(m_config);
        if (file.open(QIODevice::Append))
            file.write(lines.toUtf8());
    }
    // A folder of the broker's own, for files that its configuration names.
    QString folder() const { return m_dir.path(); }

    // True once the broker takes connections.
    bool start()
    {
        m_process.setProgram(program());
        m_process.setArguments({QStringLiteral("-c"), m_config});
        // Its log, for a test that fails, beside its configuration.
        m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("mosquitto.log")),
                                       QIODevice::Append);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        for (int i = 0; i < 200; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(100))
                return true;
            QThread::msleep(25);
        }
        return false;
    }
    // Ends the broker by its pid, as a broker that went away.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(5000)) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }
    quint16 port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QString m_config;
    quint16 m_port = 0;
    QProcess m_process;
};
