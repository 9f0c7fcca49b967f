// A window of your own that owns the card component: open card 1, drive a pattern, read it back.
#include <karvex/Karvex.h>

#include <QApplication>
#include <QWidget>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv); // with it, the component reports in message boxes

    QWidget form;
    auto *card = new TKarvex(&form); // the owner frees it with itself
    card->setProperty("USBLanguage", QVariant::fromValue(TKarvex::German));
    card->setProperty("USBportconnect", QVariant::fromValue(TKarvex::user));
    card->setProperty("USBportAddr", 1);      // card number 1..8
    card->setProperty("USBportactive", true); // open and check card 1
    if (card->property("USBportactive").toBool()) {
        card->setProperty("USBPortAllCMD", QVariant::fromValue(TKarvex::qoutput));
        card->WritePorts(0x00A5A5); // bit n = line n
        std::printf("card 1 reads %06X\n", card->ReadPorts() & 0xFFFFFF);
    }
    return 0; // form goes, and the card is closed with it
}
