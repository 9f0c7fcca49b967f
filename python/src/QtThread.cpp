// Python's headers before Qt's: Qt's "slots" keyword would otherwise rename a field of theirs.
#include <pybind11/pybind11.h>

#include "QtThread.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace karvex::python {

namespace {

struct Running
{
    std::thread thread;
    QObject *context = nullptr; // lives in the Qt thread
    QCoreApplication *app = nullptr;
    QThread *borrowed = nullptr; // where another part of the program already made the application
};

std::mutex g_mutex;
std::unique_ptr<Running> g_running;

Running &running()
{
    if (g_running)
        return *g_running;
    auto r = std::make_unique<Running>();
    if (QCoreApplication::instance()) {
        // The program has a Qt application of its own (a Python program with windows): a thread
        // of that application's.
        r->borrowed = new QThread;
        r->borrowed->start();
        r->context = new QObject;
        r->context->moveToThread(r->borrowed);
    } else {
        std::mutex ready;
        std::condition_variable started;
        bool up = false;
        Running *raw = r.get();
        r->thread = std::thread([raw, &ready, &started, &up] {
            static int argc = 1;
            static char name[] = "karvex";
            static char *argv[] = {name, nullptr};
            // Qt says once, on standard error, that this is not the program's first thread; the
            // package speaks through exceptions only, and Qt's application here serves it alone.
            const QtMessageHandler before = qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext &, const QString &) {});
            QCoreApplication app(argc, argv);
            qInstallMessageHandler(before);
            QObject context;
            {
                const std::lock_guard lock(ready);
                raw->app = &app;
                raw->context = &context;
                up = true;
            }
            started.notify_all();
            app.exec();
        });
        std::unique_lock lock(ready);
        started.wait(lock, [&] { return up; });
    }
    g_running = std::move(r);
    return *g_running;
}

} // namespace

void inQtThread(const std::function<void()> &work)
{
    QObject *context = nullptr;
    {
        const std::lock_guard lock(g_mutex);
        context = running().context;
    }
    QMetaObject::invokeMethod(context, work, Qt::BlockingQueuedConnection);
}

void endQtThread()
{
    const std::lock_guard lock(g_mutex);
    if (!g_running)
        return;
    if (g_running->borrowed) {
        g_running->context->deleteLater();
        g_running->borrowed->quit();
        g_running->borrowed->wait();
        delete g_running->borrowed;
    } else {
        QCoreApplication *app = g_running->app;
        QMetaObject::invokeMethod(
            app, [app] { app->quit(); }, Qt::QueuedConnection);
        g_running->thread.join();
    }
    g_running.reset();
}

} // namespace karvex::python
