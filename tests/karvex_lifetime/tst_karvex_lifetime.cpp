// Freeing the owner of a card component before any event loop has run, with events still queued
// for the owner: the program must end cleanly. Each case runs in a child process (this program
// started again with the case's name), so that a crash fails the case instead of ending the run.
#include "SimCards.h"
#include <karvex/Forms.h>
#include <karvex/Karvex.h>

#include <QApplication>
#include <QEvent>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <cstring>

using namespace karvex;

namespace {

// Puts events in the queue for an owner: a custom event, a deferred repaint and a layout request.
void queueEventsFor(QObject *owner)
{
    QCoreApplication::postEvent(owner, new QEvent(QEvent::User));
    QCoreApplication::postEvent(owner, new QEvent(QEvent::LayoutRequest));
    if (auto *widget = qobject_cast<QWidget *>(owner))
        widget->update();
}

// An open card, so that the component has something to close while its owner goes.
TKarvex *openCardOwnedBy(QObject *owner)
{
    auto *card = new TKarvex(owner);
    card->setUSBportconnect(TKarvex::user);
    card->setUSBportAddr(1);
    card->setUSBportactive(true);
    card->setUSBPortAllCMD(TKarvex::qoutput);
    card->WritePorts(0x123456);
    return card;
}

struct Window : TForm
{
    Window() { openCardOwnedBy(this); }
};

int runCase(const char *name)
{
    int argc = 1;
    char program[] = "lifetime";
    char *argv[] = {program, nullptr};
    QApplication app(argc, argv);
    SimCards cards;
    cards.attach(1);
    if (std::strcmp(name, "unshown widget") == 0 || std::strcmp(name, "shown widget") == 0) {
        QWidget form;
        openCardOwnedBy(&form);
        if (std::strcmp(name, "shown widget") == 0)
            form.show();
        queueEventsFor(&form);
    } else if (std::strcmp(name, "form freed") == 0) {
        FormPtr<Window> form = createForm<Window>();
        form->show();
        queueEventsFor(form.get());
    } else if (std::strcmp(name, "form deleted") == 0) {
        auto *form = new Window;
        queueEventsFor(form);
        delete form;
    } else if (std::strcmp(name, "object") == 0) {
        QObject owner;
        openCardOwnedBy(&owner);
        queueEventsFor(&owner);
    } else if (std::strcmp(name, "nested widget") == 0) {
        QWidget window;
        auto *inner = new QWidget(&window);
        openCardOwnedBy(inner);
        window.show();
        queueEventsFor(inner);
        queueEventsFor(&window);
    } else {
        return 3;
    }
    // Every card was closed with its component.
    return SimCards::openHandles() == 0 ? 0 : 4;
}

} // namespace

class TestKarvexLifetime : public QObject
{
    Q_OBJECT

private slots:
    void ownerFreedBeforeAnyEventLoop_data()
    {
        QTest::addColumn<QString>("scenario");
        for (const char *name : {"unshown widget", "shown widget", "form freed", "form deleted",
                                 "object", "nested widget"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void ownerFreedBeforeAnyEventLoop()
    {
        QFETCH(QString, scenario);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--case"), scenario});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0)
        return runCase(argv[2]);
    QCoreApplication app(argc, argv);
    TestKarvexLifetime test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_karvex_lifetime.moc"
