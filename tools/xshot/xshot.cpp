// Saves the whole X screen (e.g. an Xvfb screen with one of the programs on it) as a PNG.
//   xshot OUT.png [delay-ms]
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: xshot OUT.png [delay-ms]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const int delay = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;
    int status = 1;
    QTimer::singleShot(delay, &app, [&] {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (screen && screen->grabWindow(0).save(out))
            status = 0;
        else
            std::fprintf(stderr, "xshot: could not grab the screen into %s\n", argv[1]);
        app.quit();
    });
    app.exec();
    return status;
}
