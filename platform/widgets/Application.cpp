#include <karvex/Application.h>

#include "ApplicationMeasurement.h"
#include "EndingSignals.h"

#include <karvex/MessageBoxServices.h>
#include <karvex/WindowFonts.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <cstring>

using namespace karvex;

namespace {

bool xSharedMemory = false;

} // namespace

bool karvex::printVersionIfAsked(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") != 0)
            continue;
        const char *slash = std::strrchr(argv[0], '/');
        std::printf("%s %s\n", slash ? slash + 1 : argv[0], KARVEX_VERSION);
        std::fflush(stdout);
        return true;
    }
    return false;
}

void karvex::setXSharedMemory(bool on)
{
    xSharedMemory = on;
}

// Under X, Qt hands a window's picture to the server in a shared memory segment by default. The
// server reads the segment after Qt's request has gone, so before Qt paints again over an area it
// has just handed over it waits for a round trip to the server. A program that shows a counter
// repaints the same few LEDs every frame, and each of those waits put its thread to sleep and
// woke the connection's reader thread: more CPU than the painting itself. Sent through the
// connection, the few changed cells (a few kilobytes a frame) go without waiting; whole windows
// of this size cost little either way. The switch is read when the connection opens, so it is
// set only around creating the QApplication and the environment is left as it was (a program
// started from here does not inherit it). A user who set it already keeps it.
TApplication::TApplication(int &argc, char **argv)
{
    if (!QCoreApplication::instance()) {
        static const char NoXSharedMemory[] = "QT_XCB_NO_MITSHM";
        const bool setHere = !xSharedMemory && !qEnvironmentVariableIsSet(NoXSharedMemory);
        if (setHere)
            qputenv(NoXSharedMemory, "1");
        m_ownApp = std::make_unique<QApplication>(argc, argv);
        if (setHere)
            qunsetenv(NoXSharedMemory);
    }
    setDefaultAppServices(&MessageBoxServices::instance());
    m_endingSignals = std::make_unique<EndingSignals>();
}

TApplication::~TApplication()
{
    if (m_mainForm) {
        m_mainForm->Free();
        m_clearMainReference();
    }
    setDefaultAppServices(nullptr);
}

void TApplication::Initialize()
{
    // One style everywhere, so that the windows' controls have the same size on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The program ends when its main form closes, not when its last window does: a message box
    // shown before the main form would otherwise end it.
    QApplication::setQuitOnLastWindowClosed(false);
    registerWindowFonts();
}

QString TApplication::Title() const
{
    return QCoreApplication::applicationName();
}

void TApplication::setTitle(const QString &title)
{
    // The application name, not the display name: Qt appends a display name to every window
    // title, and the programs' windows carry their own captions.
    QCoreApplication::setApplicationName(title);
}

void TApplication::adopt(TForm *form, std::function<void()> clearReference)
{
    const bool first = !m_mainForm;
    if (first) {
        m_mainForm = form;
        m_clearMainReference = std::move(clearReference);
        QObject::connect(form, &TForm::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        m_endingSignals->setMainForm(form);
    }
    form->DoCreate();
}

int TApplication::EndingSignal() const
{
    return m_endingSignals ? m_endingSignals->signalNumber() : 0;
}

void karvex::endBySignal(int signalNumber)
{
    EndingSignals::endBySignal(signalNumber);
}

void TApplication::Run()
{
    if (!m_mainForm)
        return;
    // A signal taken while the form was being made: its making is over, so the form can go now
    // without being shown.
    if (EndingSignal() == 0) {
        m_mainForm->show();
        QApplication::exec();
    }
    TForm *form = m_mainForm;
    m_mainForm = nullptr;
    form->Free();
    m_clearMainReference();
}
