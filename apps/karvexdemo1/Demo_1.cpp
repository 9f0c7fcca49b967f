#include "Demo_1.h"

#include "FormKit.h"
#include <karvex/Button.h>
#include <karvex/ControlPlacement.h>
#include <karvex/HexEdit.h>
#include <karvex/Karvex.h>
#include <karvex/LED.h>
#include <karvex/Label.h>
#include <karvex/Panel.h>
#include <karvex/RadioGroup.h>
#include <karvex/StoredValues.h>
#include <karvex/WindowColours.h>

using namespace karvex;

using namespace formkit;

TForm2 *Form2 = nullptr;

namespace {

TLabel *createLabel(QWidget *form, const char *name, const QString &caption, QRect bounds)
{
    return placeLabel(form, name, caption, bounds, controlFont(11));
}

TRadioGroup *createRadioGroup(QWidget *form, const char *name, const QString &caption,
                              const QStringList &items, QRect bounds)
{
    return placeRadioGroup(form, name, caption, items, bounds, controlFont(16));
}

TButton *createButton(QWidget *form, const char *name, const QString &caption, int top)
{
    return placeButton(form, name, caption, QRect(295, top, 123, 25), controlFont(13));
}

} // namespace

TForm2::TForm2(QWidget *parent) : TForm(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setCaption(QStringLiteral("Lumo Demo 1 - Karvex"));
    setClientSize(436, 286);
    setColor(clBtnFace);
    setFont(formFont(11));
    setBorderIcons(biSystemMenu);

    // The controls in the order of the window description, each with its stored values.
    Led1 = placeLedRow(this, 8, 262, 393, 16);

    Label2 = createLabel(this, "Label2", QStringLiteral("Bit 0"), QRect(395, 244, 23, 14));
    Label3 = createLabel(this, "Label3", QStringLiteral("Bit 23"), QRect(8, 242, 29, 14));

    RadioGroup1 = createRadioGroup(this, "RadioGroup1", QStringLiteral(" QUSB-Karten TTL-24 "),
                                   {QStringLiteral("Karte 1"), QStringLiteral("Karte 2"),
                                    QStringLiteral("Karte 3"), QStringLiteral("Karte 4"),
                                    QStringLiteral("Karte 5"), QStringLiteral("Karte 6"),
                                    QStringLiteral("Karte 7"), QStringLiteral("Karte 8")},
                                   QRect(8, 8, 185, 105));
    applyStoredValues(RadioGroup1, {{"Columns", 2}, {"ItemIndex", 0}});

    RadioGroup2 =
        createRadioGroup(this, "RadioGroup2", QStringLiteral(" Funktion "),
                         {QStringLiteral("USER"), QStringLiteral("AUTO")}, QRect(199, 8, 90, 105));
    applyStoredValues(RadioGroup2, {{"ItemIndex", 1}});

    Button1 = createButton(this, "Button1", QStringLiteral("Karte Öffnen"), 16);
    Button2 = createButton(this, "Button2", QStringLiteral("Karte schließen"), 47);
    Button3 = createButton(this, "Button3", QStringLiteral("Komponeten Test"), 78);
    Button4 = createButton(this, "Button4", QStringLiteral("Port READ"), 125);
    Button5 = createButton(this, "Button5", QStringLiteral("Port WRITE"), 156);

    RadioGroup3 = createRadioGroup(
        this, "RadioGroup3", QStringLiteral(" Kartenprogrammierung "),
        {QStringLiteral("24 Bit INPUT"), QStringLiteral("24 Bit OUTPUT")}, QRect(8, 119, 281, 62));
    applyStoredValues(RadioGroup3, {{"Columns", 2}, {"ItemIndex", 0}});

    HexEdit1 = placeHexField(this, 297, 196, 121, 42, 29);
    // Hints are off in this window: the text is kept with the field but never shown.
    HexEdit1->setProperty("Hint", QStringLiteral("Hexwert angeben"));

    Panel1 = placeControl<TPanel>(this, "Panel1", QRect(8, 187, 281, 52), controlFont(16));
    showCardState(Panel1, false);

    Karvex1 = loadCardComponent(this);
    Karvex1->Loaded();

    // Handlers last, so that none runs while the window is loaded.
    RadioGroup1->OnClick = [this](QObject *sender) { RadioGroup1Click(sender); };
    RadioGroup2->OnClick = [this](QObject *sender) { RadioGroup2Click(sender); };
    RadioGroup3->OnClick = [this](QObject *sender) { RadioGroup3Click(sender); };
    Button1->OnClick = [this](QObject *sender) { Button1Click(sender); };
    Button2->OnClick = [this](QObject *sender) { Button2Click(sender); };
    Button3->OnClick = [this](QObject *sender) { Button3Click(sender); };
    Button4->OnClick = [this](QObject *sender) { Button4Click(sender); };
    Button5->OnClick = [this](QObject *sender) { Button5Click(sender); };
    OnCreate = [this](QObject *sender) { FormCreate(sender); };
    OnClose = [this](QObject *sender, TCloseAction &action) { FormClose(sender, action); };
}

void TForm2::FormCreate(QObject *)
{
    Karvex1->setUSBLanguage(TKarvex::German);
}

void TForm2::RadioGroup1Click(QObject *)
{
    selectCard(Karvex1, RadioGroup1, Panel1);
}

void TForm2::RadioGroup2Click(QObject *)
{
    selectSearchMode(Karvex1, RadioGroup2);
}

void TForm2::RadioGroup3Click(QObject *)
{
    selectCommonDirection(Karvex1, RadioGroup3);
}

void TForm2::Button1Click(QObject *)
{
    Karvex1->setUSBLanguage(TKarvex::German);
    Karvex1->setUSBportactive(true);
    // Pressed on the open card, the write closes it again: the panel shows what the card is now,
    // never the state it had before the press.
    if (!showCurrentCardState(Karvex1, Panel1))
        return;
    RadioGroup1->setItemIndex(Karvex1->USBportAddr() - 1);
}

void TForm2::Button2Click(QObject *)
{
    Karvex1->setUSBportactive(false);
    showCardState(Panel1, false);
}

void TForm2::Button3Click(QObject *)
{
    Karvex1->setUSBportTest(true);
    // Still running: this click came in a pause of a test that was already under way further
    // down the call stack, and the write started nothing.
    if (Karvex1->USBportTest())
        showTestRunning();
}

void TForm2::Button4Click(QObject *)
{
    readPortsIntoView(Karvex1, HexEdit1, Led1);
}

void TForm2::Button5Click(QObject *)
{
    writePortsFromField(Karvex1, HexEdit1, Led1);
}

void TForm2::FormClose(QObject *, TCloseAction &Action)
{
    // A self-test further down the call stack would go on driving the card, and showing its
    // boxes, after the window had gone: the window stays until the test is over.
    if (Karvex1->USBportTest()) {
        Action = caNone;
        showTestRunning();
        return;
    }
    for (int card = 1; card <= TKarvex::CardCount; ++card) {
        Karvex1->setUSBportAddr(card);
        Karvex1->setUSBportactive(false);
    }
}
