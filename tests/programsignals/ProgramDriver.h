// A window program of the kit as its main starts it, with a hand at its controls: before the
// message loop runs, a timer presses the window's buttons as a user would, either to open card 1
// and drive all its lines ("drive") or to start the self-test and leave its first box open
// ("selftest"). It prints "ready" once there, for the test that then sends it a signal.
#pragma once

#include <karvex/Application.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>

struct DriverSteps
{
    std::function<void()> open;      // opens card 1
    std::function<void()> drive;     // makes every port an output and writes a pattern
    std::function<void()> startTest; // presses the self-test button; returns when it is over
};

template <class Form>
int runDriven(int argc, char **argv, const char *title, Form *&mainForm, const DriverSteps &steps)
{
    const bool selftest = argc > 1 && std::strcmp(argv[1], "selftest") == 0;
    int appArgc = 1;
    QApplication app(appArgc, argv); // the application object uses it
    const auto ready = [] {
        std::printf("ready\n");
        std::fflush(stdout);
    };
    // Once the window is up, as a user finds it.
    auto *start = new QTimer(&app);
    QObject::connect(start, &QTimer::timeout, &app, [&, start, selftest, ready] {
        if (!mainForm || !mainForm->isVisible())
            return;
        start->stop();
        steps.open();
        if (!selftest) {
            steps.drive();
            ready();
            return;
        }
        // The test's first box is open while the button's handler waits in it.
        auto *watch = new QTimer(&app);
        QObject::connect(watch, &QTimer::timeout, &app, [watch, ready] {
            if (QApplication::activeModalWidget()) {
                watch->stop();
                ready();
            }
        });
        watch->start(10);
        steps.startTest();
    });
    start->start(10);
    return karvex::runProgram(appArgc, argv, QString::fromUtf8(title), mainForm);
}
