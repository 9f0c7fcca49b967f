// The application services: which services are in force (window-less, the application object's
// message boxes, an installed replacement), the plain lines every box shows, what the window-less
// services write to standard error, and the message boxes themselves.
#include "FakeAppServices.h"
#include <karvex/AppServices.h>
#include <karvex/Application.h>
#include <karvex/MessageBoxServices.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

#ifdef Q_OS_WIN
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <QElapsedTimer>
#include <QProcess>
#include <cstring>
#include <thread>

using namespace karvex;

namespace {

#ifndef Q_OS_WIN
double cpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) {
        return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Child: a box on the terminal in a program without an application object, its input a pipe
// that does not block, Enter typed 300 ms later. The wait must sleep, not spin: it fails when
// the process spent half of the wait or more on the processor.
int waitWithoutApplication()
{
    int fds[2];
    if (::pipe(fds) != 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
        return 2;
    TerminalAppServices services;
    services.setPromptInput(fds[0], QStringLiteral("press Enter "));
    std::thread typist([&] {
        ::usleep(300000);
        (void)!::write(fds[1], "\n", 1);
    });
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuMilliseconds();
    const int result =
        services.ShowMessageBox(QStringLiteral("text"), QStringLiteral("caption"), 0);
    const double cpu = cpuMilliseconds() - cpuBefore;
    const qint64 waited = wall.elapsed();
    typist.join();
    std::printf("waited %lld ms, %.1f ms of it on the processor, box gave %d\n",
                static_cast<long long>(waited), cpu, result);
    return waited >= 250 && cpu * 2 < double(waited) && result == karvex::BoxResult::Ok ? 0 : 1;
}
#endif

// Catches what is written to standard error (file descriptor 2) until text() is called.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        if (!m_file.open())
            qFatal("cannot open a file for standard error");
        std::fflush(stderr);
        m_saved = dup(2);
        dup2(m_file.handle(), 2);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture &) = delete;
    StandardErrorCapture &operator=(const StandardErrorCapture &) = delete;

    QString text()
    {
        restore();
        m_file.seek(0);
        return QString::fromLocal8Bit(m_file.readAll());
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

struct SeenBox
{
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool okHasIcon = true;
    Qt::WindowModality modality = Qt::NonModal;
};

// Waits for the next message box, notes what it shows, and presses its OK button.
void closeNextBox(SeenBox &seen)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &seen] {
        QMessageBox *box = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *candidate = qobject_cast<QMessageBox *>(w); candidate && w->isVisible())
                box = candidate;
        if (!box)
            return;
        seen.caption = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        for (QAbstractButton *button : box->buttons())
            seen.buttons << button->text();
        seen.okHasIcon = !box->button(QMessageBox::Ok)->icon().isNull();
        seen.modality = box->windowModality();
        box->button(QMessageBox::Ok)->click();
        poll->deleteLater();
    });
    poll->start();
}

using Show = std::function<int(AppServices &)>;

} // namespace

Q_DECLARE_METATYPE(Show)

class TestAppServices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // In a program with a window application object, the message boxes serve when nothing else
    // is installed; the kit's application object makes them the program's default for its
    // lifetime, a default of the program's own wins over them, and an installed replacement wins
    // over everything, whether it came before the application object or after it.
    void servicesInForce()
    {
        AppServices *boxes = &MessageBoxServices::instance();
        QCOMPARE(&appServices(), boxes);
        {
            FakeAppScope before;
            int argc = 1;
            char name[] = "tst";
            char *argv[] = {name, nullptr};
            auto app = std::make_unique<TApplication>(argc, argv);
            QCOMPARE(&appServices(), &before.fake);
            {
                FakeAppScope after;
                QCOMPARE(&appServices(), &after.fake);
                appServices().ShowMessage(QStringLiteral("x"));
                QCOMPARE(after.fake.messages, QStringList{"x"});
            }
            QCOMPARE(&appServices(), &before.fake);
            app.reset();
            QCOMPARE(&appServices(), &before.fake);
        }
        QCOMPARE(&appServices(), boxes);
        {
            int argc = 1;
            char name[] = "tst";
            char *argv[] = {name, nullptr};
            TApplication app(argc, argv);
            QCOMPARE(&appServices(), boxes);
        }
        QCOMPARE(&appServices(), boxes);
        TerminalAppServices own;
        setDefaultAppServices(&own);
        QCOMPARE(&appServices(), &own);
        setDefaultAppServices(nullptr);
        QCOMPARE(&appServices(), boxes);
    }

#ifndef Q_OS_WIN
    // A program without a window application object gets the window-less services.
    void servicesWithoutWindowApplication_data()
    {
        QTest::addColumn<QString>("application");
        QTest::newRow("no application object") << "none";
        QTest::newRow("QCoreApplication") << "core";
    }
    void servicesWithoutWindowApplication()
    {
        QFETCH(QString, application);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--services"), application});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("terminal"));
    }
#endif

    void plainLines_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("lf cr") << "a\n\rb\n\r"
                               << "a\nb\n";
        QTest::newRow("empty line") << "a\n\r\n\rb"
                                    << "a\n\nb";
        QTest::newRow("cr lf") << "a\r\nb"
                               << "a\nb";
        QTest::newRow("lone breaks") << "a\rb\nc"
                                     << "a\nb\nc";
        QTest::newRow("only a break") << "\n\r"
                                      << "\n";
    }
    void plainLines()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(::plainLines(in), out);
    }

    // A program without windows writes each box as plain lines on standard error, the caption on
    // a line of its own first, and each plain message as its lines alone.
    void terminalWritesToStandardError_data()
    {
        QTest::addColumn<Show>("show");
        QTest::addColumn<QString>("written");
        QTest::newRow("box") << Show([](AppServices &s) {
            return s.ShowMessageBox(QStringLiteral("Karte : 2\n\rnicht gefunden.\n\r"),
                                    QStringLiteral("SELF TKarvex Component - Error"),
                                    karvex::BoxFlag::IconWarning);
        }) << "SELF TKarvex Component - Error\nKarte : 2\nnicht gefunden.\n";
        QTest::newRow("caption with a break") << Show([](AppServices &s) {
            return s.ShowMessageBox(QStringLiteral("geprüft"), QStringLiteral("a\n\rb"),
                                    karvex::BoxFlag::IconInformation);
        }) << "a\nb\ngeprüft\n";
        QTest::newRow("plain message") << Show([](AppServices &s) {
            s.ShowMessage(QStringLiteral("Test läuft noch !!!!.\n\rzwei"));
            return karvex::BoxResult::Ok;
        }) << "Test läuft noch !!!!.\nzwei\n";
    }
    void terminalWritesToStandardError()
    {
        QFETCH(Show, show);
        QFETCH(QString, written);
        TerminalAppServices terminal;
        StandardErrorCapture capture;
        const int result = show(terminal);
        QCOMPARE(capture.text(), written);
        QCOMPARE(result, karvex::BoxResult::Ok);
    }

#ifndef Q_OS_WIN
    // Without an application object there is no event loop to wait in: the box blocks until
    // Enter, and sleeps while it waits, also on an input that does not block.
    void terminalBoxWaitsWithoutApplication()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--wait-without-application")});
        QVERIFY(child.waitForFinished(30000));
        const QByteArray said = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 said.constData());
    }
#endif

    // Processing runs what is pending now; a sleep dispatches nothing.
    void terminalProcessesPendingEvents()
    {
        TerminalAppServices terminal;
        int ran = 0;
        QTimer::singleShot(0, this, [&] { ++ran; });
        terminal.Sleep(2);
        QCOMPARE(ran, 0);
        terminal.ProcessMessages();
        QCOMPARE(ran, 1);
    }

    // The windowed boxes: plain lines, the caption, the icon of the flags, one OK button without
    // a picture, and nothing else of the program usable until it is closed.
    // A box on the terminal waits for a line on its input as a window's box waits for OK, and
    // the program's timers go on meanwhile. End of input, or stopWaiting, lets every later box
    // through at once.
    void terminalBoxesWaitForEnter_data()
    {
        QTest::addColumn<bool>("endInput"); // else stopWaiting
        QTest::newRow("end of input") << true;
        QTest::newRow("stopWaiting") << false;
    }
    void terminalBoxesWaitForEnter()
    {
        QFETCH(bool, endInput);
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        TerminalAppServices services;
        services.setPromptInput(fds[0], QStringLiteral("press Enter "));
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            if (ticks == 3)
                QCOMPARE(::write(fds[1], "typed\n", 6), 6);
            if (ticks == 6) {
                if (endInput)
                    ::close(fds[1]);
                else
                    services.stopWaiting();
            }
        });
        timer.start(1);
        // Each box returns only once its line has come, whatever else the timer did meanwhile.
        services.ShowMessageBox(QStringLiteral("first"), QStringLiteral("caption"),
                                karvex::BoxFlag::Ok);
        QVERIFY(ticks >= 3);
        services.ShowMessageBox(QStringLiteral("second"), QStringLiteral("caption"),
                                karvex::BoxFlag::Ok);
        QVERIFY(ticks >= 6);
        timer.stop();
        const int before = ticks;
        services.ShowMessageBox(QStringLiteral("third"), QStringLiteral("caption"),
                                karvex::BoxFlag::Ok);
        QCOMPARE(ticks, before);
        ::close(fds[0]);
        if (!endInput)
            ::close(fds[1]);
    }

    void messageBoxesShowPlainLines_data()
    {
        QTest::addColumn<Show>("show");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");
        QTest::newRow("warning") << Show([](AppServices &s) {
            return s.ShowMessageBox(QStringLiteral("Karte : 2\n\rnicht gefunden."),
                                    QStringLiteral("SELF TKarvex Component - Error"),
                                    karvex::BoxFlag::IconWarning);
        }) << "SELF TKarvex Component - Error"
                                 << "Karte : 2\nnicht gefunden." << int(QMessageBox::Warning);
        QTest::newRow("information") << Show([](AppServices &s) {
            return s.ShowMessageBox(QStringLiteral("a\n\r\n\rb"), QStringLiteral("Test"),
                                    karvex::BoxFlag::IconInformation);
        }) << "Test"
                                     << "a\n\nb" << int(QMessageBox::Information);
        QTest::newRow("plain message, the title as caption") << Show([](AppServices &s) {
            s.ShowMessage(QStringLiteral("Test läuft noch !!!!."));
            return karvex::BoxResult::Ok;
        }) << "Lumo Test - Title"
                                                             << "Test läuft noch !!!!."
                                                             << int(QMessageBox::NoIcon);
    }
    void messageBoxesShowPlainLines()
    {
        QFETCH(Show, show);
        QFETCH(QString, caption);
        QFETCH(QString, text);
        QFETCH(int, icon);
        QCoreApplication::setApplicationName(QStringLiteral("Lumo Test - Title"));
        SeenBox seen;
        closeNextBox(seen);
        QCOMPARE(show(MessageBoxServices::instance()), karvex::BoxResult::Ok);
        QCOMPARE(seen.caption, caption);
        QCOMPARE(seen.text, text);
        QCOMPARE(int(seen.icon), icon);
        QCOMPARE(seen.buttons, QStringList{"OK"});
        QVERIFY(!seen.okHasIcon);
        QCOMPARE(seen.modality, Qt::ApplicationModal);
    }
};

int main(int argc, char *argv[])
{
#ifndef Q_OS_WIN
    if (argc == 2 && std::strcmp(argv[1], "--wait-without-application") == 0)
        return waitWithoutApplication();
    if (argc == 3 && std::strcmp(argv[1], "--services") == 0) {
        std::unique_ptr<QCoreApplication> app;
        if (std::strcmp(argv[2], "core") == 0)
            app = std::make_unique<QCoreApplication>(argc, argv);
        std::puts(dynamic_cast<TerminalAppServices *>(&appServices()) ? "terminal" : "other");
        return 0;
    }
#endif
    QApplication app(argc, argv);
    TestAppServices test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_appservices.moc"
