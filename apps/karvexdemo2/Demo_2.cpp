/*
 * Builds Demo 2's window, then drives the card from a millisecond timer. The constructor places
 * the LED row, four labels, the card component and a timer that starts disabled, and hooks up the
 * handlers last. FormCreate opens the card and turns on the timer only if the port actually became
 * active. Each tick shows Counter on the LEDs, writes it to the ports and steps it on. FormDestroy
 * stops the timer before it closes the port.
 */
#include "Demo_2.h"

#include "FormKit.h"
#include <karvex/ControlPlacement.h>
#include <karvex/Karvex.h>
#include <karvex/LED.h>
#include <karvex/Label.h>
#include <karvex/StoredValues.h>
#include <karvex/Timer.h>
#include <karvex/WindowColours.h>

using namespace karvex;

using namespace formkit;

TForm2 *Form2 = nullptr;
// Shared by FormCreate, which resets it, and Timer1Timer, which shows, writes and increments it.
uint32_t Counter = 0;

TForm2::TForm2(QWidget *parent) : TForm(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setCaption(QStringLiteral("Lumo Demo 2 - Karvex"));
    setClientSize(518, 171);
    setColor(clBtnFace);
    setFont(formFont(11));
    setBorderIcons(biSystemMenu | biMinimize | biMaximize);

    // The controls in the order of the window description, each with its stored values.
    Led1 = placeLedRow(this, 23, 64, 467, 16);

    Label1 = placeLabel(this, "Label1", QStringLiteral("ca. 1 kHz auf dem USB-Modul"),
                        QRect(47, 8, 409, 34), controlFont(29));
    Label2 = placeLabel(this, "Label2", QStringLiteral("Bit 0"), QRect(458, 86, 28, 16),
                        controlFont(13));
    Label3 =
        placeLabel(this, "Label3", QStringLiteral("Bit 23"), QRect(8, 86, 35, 16), controlFont(13));
    Label4 = placeLabel(this, "Label4", QStringLiteral("KARVEX AUF AUSGABE"),
                        QRect(87, 104, 316, 34), controlFont(29));

    Karvex1 = loadCardComponent(this);

    Timer1 = new TTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // The timer stays off here: only FormCreate starts it, and only once a card is open and
    // switched to output.
    applyStoredValues(Timer1, {{"Enabled", false}, {"Interval", 1}});

    Karvex1->Loaded();

    // Handlers last, so that none runs while the window is loaded.
    Timer1->setOnTimer([this](QObject *sender) { Timer1Timer(sender); });
    OnCreate = [this](QObject *sender) { FormCreate(sender); };
    OnDestroy = [this](QObject *sender) { FormDestroy(sender); };
}

void TForm2::FormCreate(QObject *)
{
    // Reset on each create, so the count starts at 0 whenever the window is built.
    Counter = 0;
    Karvex1->setUSBportactive(true);
    // If no card could be opened, the ports are not switched and the timer never starts, so no
    // tick writes to an inactive port.
    if (!Karvex1->USBportactive())
        return;
    Karvex1->setUSBPortAllCMD(TKarvex::qoutput);
    Timer1->setEnabled(true);
}

// The LED row and the card get the same value in the same tick, so the window shows what was just
// written.
void TForm2::Timer1Timer(QObject *)
{
    Led1->setLEDHexValue(Counter);
    Karvex1->WritePorts(Counter);
    ++Counter;
}

void TForm2::FormDestroy(QObject *)
{
    // The timer is stopped first, so no tick can write after the port has gone inactive.
    Timer1->setEnabled(false);
    Karvex1->setUSBportactive(false);
}
