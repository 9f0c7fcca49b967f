#include "Demo_2.h"

#include "Controls.h"
#include "Karvex.h"
#include "LED.h"
#include "Label.h"
#include "StoredValues.h"
#include "Timer.h"
#include "WindowFont.h"

TForm2 *Form2 = nullptr;
uint32_t Counter = 0;

namespace {

TLabel *createLabel(QWidget *form, const char *name, const QString &caption, QRect bounds,
                    int fontPixels)
{
    return placeLabel(form, name, caption, bounds,
                      windowFont(QStringLiteral("Arial"), fontPixels, true));
}

} // namespace

TForm2::TForm2(QWidget *parent) : TForm(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setCaption(QStringLiteral("Lumo Demo 2 - Karvex"));
    setClientSize(518, 171);
    setColor(clBtnFace);
    setFont(windowFont(QStringLiteral("Tahoma"), 11));
    setBorderIcons(biSystemMenu | biMinimize | biMaximize);

    // The controls in the order of the window description, each with its stored values.
    Led1 = new TLed(this);
    Led1->setObjectName(QStringLiteral("Led1"));
    Led1->SetBounds(23, 64, 467, 16);
    applyStoredValues(Led1, {{"LEDcounter", 24},
                             {"LEDnumber", 0},
                             {"LEDon", false},
                             {"LEDoriant", QStringLiteral("psDegree_180")},
                             {"LEDwidth", 0},
                             {"LEDheight", 0}});

    Label1 = createLabel(this, "Label1", QStringLiteral("ca. 1 kHz auf dem USB-Modul"),
                         QRect(47, 8, 409, 34), 29);
    Label2 = createLabel(this, "Label2", QStringLiteral("Bit 0"), QRect(458, 86, 28, 16), 13);
    Label3 = createLabel(this, "Label3", QStringLiteral("Bit 23"), QRect(8, 86, 35, 16), 13);
    Label4 = createLabel(this, "Label4", QStringLiteral("KARVEX AUF AUSGABE"),
                         QRect(87, 104, 316, 34), 29);

    // The component learns that it is being loaded only after its constructor, as on any form.
    Karvex1 = new TKarvex(this);
    Karvex1->setLoading(true);
    Karvex1->setName(QStringLiteral("Karvex1"));
    applyStoredValues(Karvex1, {{"USBLanguage", QStringLiteral("German")},
                                {"USBportactive", false},
                                {"USBportAddr", 1},
                                {"USBPortAllCMD", QStringLiteral("qinput")},
                                {"USBPort0CMD", QStringLiteral("qinput")},
                                {"USBPort1CMD", QStringLiteral("qinput")},
                                {"USBPort2CMD", QStringLiteral("qinput")},
                                {"USBportTest", false}});

    Timer1 = new TTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    applyStoredValues(Timer1, {{"Enabled", false}, {"Interval", 1}});

    Karvex1->Loaded();

    // Handlers last, so that none runs while the window is loaded.
    Timer1->setOnTimer([this](QObject *sender) { Timer1Timer(sender); });
    OnCreate = [this](QObject *sender) { FormCreate(sender); };
    OnDestroy = [this](QObject *sender) { FormDestroy(sender); };
}

void TForm2::FormCreate(QObject *)
{
    Counter = 0;
    Karvex1->setUSBportactive(true);
    if (!Karvex1->USBportactive())
        return;
    Karvex1->setUSBPortAllCMD(TKarvex::qoutput);
    Timer1->setEnabled(true);
}

void TForm2::Timer1Timer(QObject *)
{
    Led1->setLEDHexValue(Counter);
    Karvex1->WritePorts(Counter);
    ++Counter;
}

void TForm2::FormDestroy(QObject *)
{
    Timer1->setEnabled(false);
    Karvex1->setUSBportactive(false);
}
