// How the application object opens the window system: under X, pictures go to the server
// through the connection unless the program asks for shared memory, the user's own setting wins,
// and the environment a program passes on is the one it was started with. Each case runs in a
// child process on its own Xvfb screen (one QApplication per process, and a real X server).
#include "ApplicationMeasurement.h"
#include <karvex/Application.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace {

constexpr char NoXSharedMemory[] = "QT_XCB_NO_MITSHM";

// A segment shared with the X server shows in the process's map: a memory file the server made
// and passed over, or a System V segment.
bool mapsSegmentOfXServer()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = maps.readAll();
    return text.contains("/memfd:") || text.contains("SYSV");
}

// Child: makes the application object as asked, paints a window a few times and prints what it
// found. `sharedMemory` asks for shared memory before the application object is made.
int runCase(bool sharedMemory)
{
    const QByteArray before = qgetenv(NoXSharedMemory);
    const bool wasSet = qEnvironmentVariableIsSet(NoXSharedMemory);
    karvex::setXSharedMemory(sharedMemory);
    int argc = 1;
    char name[] = "tst_application";
    char *argv[] = {name, nullptr};
    TApplication app(argc, argv);
    const bool envKept =
        qEnvironmentVariableIsSet(NoXSharedMemory) == wasSet && qgetenv(NoXSharedMemory) == before;

    QWidget window;
    window.resize(400, 300);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 3;
    for (int i = 0; i < 5; ++i) {
        window.repaint();
        QCoreApplication::processEvents();
    }
    std::printf("env=%s segment=%s\n", envKept ? "kept" : "changed",
                mapsSegmentOfXServer() ? "yes" : "no");
    return 0;
}

} // namespace

class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void xPictureTransfers_data()
    {
        QTest::addColumn<bool>("sharedMemory");
        QTest::addColumn<QString>("userSetting"); // QT_XCB_NO_MITSHM as the user left it
        QTest::addColumn<QString>("expected");
        QTest::newRow("default: through the connection")
            << false << QString() << QStringLiteral("env=kept segment=no");
        QTest::newRow("shared memory asked for")
            << true << QString() << QStringLiteral("env=kept segment=yes");
        QTest::newRow("the user's setting wins")
            << true << QStringLiteral("1") << QStringLiteral("env=kept segment=no");
        QTest::newRow("the user's setting kept as it was")
            << false << QStringLiteral("yes") << QStringLiteral("env=kept segment=no");
    }
    void xPictureTransfers()
    {
        QFETCH(bool, sharedMemory);
        QFETCH(QString, userSetting);
        QFETCH(QString, expected);
        const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        if (xvfbRun.isEmpty())
            QSKIP("xvfb-run is not installed");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.remove(QString::fromLatin1(NoXSharedMemory));
        if (!userSetting.isEmpty())
            environment.insert(QString::fromLatin1(NoXSharedMemory), userSetting);
        // Under the address sanitizer: a system library's leftovers are not this test's.
        environment.insert(QStringLiteral("LSAN_OPTIONS"),
                           QStringLiteral("suppressions=") + QStringLiteral(LSAN_SUPPRESSIONS));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"),
                              QStringLiteral("-screen 0 640x480x24"),
                              QCoreApplication::applicationFilePath(), QStringLiteral("--case"),
                              sharedMemory ? QStringLiteral("shm") : QStringLiteral("socket")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray errors = child.readAllStandardError();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 errors.constData());
        QCOMPARE(QString::fromLatin1(child.readAllStandardOutput()).trimmed(), expected);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0)
        return runCase(std::strcmp(argv[2], "shm") == 0);
    QCoreApplication app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
