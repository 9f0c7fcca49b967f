// A program of one's own, linked as the README's example is: its own QApplication, the card
// component, the window layer, and not one call into the window layer. The component's message
// must come as a message box, not on standard error. Status 0 when it did.
#include <karvex/Karvex.h>
#include <karvex/qlib32sim.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (!QSimUseBench("private"))
        return 2;
    QSimReset(); // no card: opening card 1 fails with a message

    QString seen;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen = box->windowTitle() + ": " + box->text();
            box->done(QMessageBox::Ok);
        }
    });
    closer.start(20);

    TKarvex card(nullptr);
    card.setProperty("USBportconnect", QVariant::fromValue(TKarvex::user));
    card.setProperty("USBportAddr", 1);
    card.setProperty("USBportactive", true);
    if (seen.isEmpty()) {
        std::fprintf(stderr, "FAIL: the component's message was not shown in a box\n");
        return 1;
    }
    std::printf("box: %s\n", qPrintable(seen));
    return 0;
}
