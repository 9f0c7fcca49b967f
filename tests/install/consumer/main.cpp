// A program without windows: opens card 1 on the simulated card library, writes a pattern to its
// outputs and reads it back. Exit status 0 when the card reads what was written.
#include <karvex/Karvex.h>
#include <karvex/qlib32sim.h>

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TKarvex card(nullptr);
    card.setUSBportconnect(TKarvex::user);
    card.setUSBportAddr(1);
    card.setUSBportactive(true);
    if (!card.USBportactive()) {
        std::fprintf(stderr, "consumer: card 1 did not open\n");
        return 1;
    }
    card.setUSBPortAllCMD(TKarvex::qoutput);
    card.WritePorts(0x5A5A5A);
    const unsigned read = card.ReadPorts() & karvex::kAllLines;
    std::printf("consumer: wrote 5A5A5A, read %06X, latch %06X\n", read,
                QSimOutputLatch(0) & karvex::kAllLines);
    return read == 0x5A5A5A ? 0 : 1;
}
