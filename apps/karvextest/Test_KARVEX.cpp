#include "Test_KARVEX.h"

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
#include <karvex/Timer.h>
#include <karvex/WindowColours.h>

using namespace karvex;

using namespace formkit;

TForm2 *Form2 = nullptr;
QPointer<TKarvex> CardComponent;
uint32_t Counter = 0;

namespace {

TRadioGroup *createRadioGroup(QWidget *form, const char *name, const QString &caption,
                              const QStringList &items, QRect bounds, int fontPixels, int columns,
                              int itemIndex)
{
    TRadioGroup *group =
        placeRadioGroup(form, name, caption, items, bounds, controlFont(fontPixels));
    applyStoredValues(group, {{"Columns", columns}, {"ItemIndex", itemIndex}});
    return group;
}

QStringList portItems(const QString &bits)
{
    return {QStringLiteral("INPUT (Bit %1)").arg(bits),
            QStringLiteral("OUTPUT (Bit %1)").arg(bits)};
}

} // namespace

TForm2::TForm2(QWidget *parent) : TForm(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setCaption(QStringLiteral("ZORU-VER24 Kompoenten - Test"));
    setClientSize(504, 449);
    setColor(clBtnFace);
    setFont(formFont(11));
    setBorderIcons(biSystemMenu | biMinimize | biMaximize);

    // The controls in the order of the window description, each with its stored values.
    Led1 = placeLedRow(this, 16, 366, 475, 19);

    Label1 = placeLabel(this, "Label1", QStringLiteral("Bit 0"), QRect(458, 391, 23, 14),
                        controlFont(11));
    Label2 = placeLabel(this, "Label2", QStringLiteral("Bit 3"), QRect(392, 391, 23, 14),
                        controlFont(11));
    Label3 = placeLabel(this, "Label3", QStringLiteral("Bit 23"), QRect(16, 391, 29, 14),
                        controlFont(11));
    Label4 = placeLabel(this, "Label4", QStringLiteral("1 kHz"), QRect(376, 306, 55, 24),
                        controlFont(21));

    Panel1 = placeControl<TPanel>(this, "Panel1", QRect(8, 299, 305, 41), controlFont(16));
    Panel1->setCaption(QStringLiteral("Karte geschlossen"));
    Panel1->setColor(clRed);

    QStringList cardItems;
    for (int card = 1; card <= TKarvex::CardCount; ++card)
        cardItems << QStringLiteral("Karte %1").arg(card);
    RadioGroup1 = createRadioGroup(this, "RadioGroup1", QStringLiteral(" QUSB-Karten TTL-24 "),
                                   cardItems, QRect(8, 8, 201, 105), 13, 2, 0);
    RadioGroup1->setLayoutDirection(Qt::LeftToRight);

    Button1 = placeButton(this, "Button1", QStringLiteral("Karte- Öffnen"), QRect(338, 16, 153, 25),
                          controlFont(15));
    Button2 = placeButton(this, "Button2", QStringLiteral("Karte- Schließen"),
                          QRect(338, 47, 153, 25), controlFont(15));
    Button3 = placeButton(this, "Button3", QStringLiteral("Komponenten Test"),
                          QRect(338, 78, 153, 25), controlFont(15));
    Button4 = placeButton(this, "Button4", QStringLiteral("PORT READ"), QRect(338, 109, 153, 25),
                          controlFont(15));

    HexEdit1 = placeHexField(this, 338, 171, 153, 37, 24);

    Button5 = placeButton(this, "Button5", QStringLiteral("PORT WRITE"), QRect(338, 140, 153, 25),
                          controlFont(15));

    RadioGroup2 = createRadioGroup(this, "RadioGroup2", QStringLiteral(" Funktion "),
                                   {QStringLiteral("USER"), QStringLiteral("AUTO")},
                                   QRect(215, 8, 98, 105), 15, 1, 1);
    RadioGroup_Portfestlegung = createRadioGroup(
        this, "RadioGroup_Portfestlegung", QStringLiteral(" Gemeinsame Portfestlegung "),
        {QStringLiteral("INPUT"), QStringLiteral("OUTPUT"), QStringLiteral("USER")},
        QRect(8, 113, 305, 46), 15, 3, 0);

    Button6 = placeButton(this, "Button6", QStringLiteral("Zähler aktivieren"),
                          QRect(338, 214, 153, 35), controlFont(13));
    Button8 = placeButton(this, "Button8", QStringLiteral("Zähler stop"), QRect(338, 255, 153, 35),
                          controlFont(13));

    // Port 0's caption has no trailing blank, the other two have one.
    RadioGroup_Port0 =
        createRadioGroup(this, "RadioGroup_Port0", QStringLiteral(" Port 0"),
                         portItems(QStringLiteral("00-07")), QRect(8, 157, 305, 43), 13, 2, -1);
    RadioGroup_Port1 =
        createRadioGroup(this, "RadioGroup_Port1", QStringLiteral(" Port 1 "),
                         portItems(QStringLiteral("08-15")), QRect(8, 201, 305, 43), 13, 2, -1);
    RadioGroup_Port2 =
        createRadioGroup(this, "RadioGroup_Port2", QStringLiteral(" Port 2 "),
                         portItems(QStringLiteral("16-23")), QRect(8, 250, 305, 43), 13, 2, -1);

    Timer1 = new TTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    applyStoredValues(Timer1, {{"Enabled", false}, {"Interval", 1}});

    // Handlers last, so that none runs while the window is loaded.
    OnClose = [this](QObject *sender, TCloseAction &action) { FormClose(sender, action); };
    OnCreate = [this](QObject *sender) { FormCreate(sender); };
    RadioGroup1->OnClick = [this](QObject *sender) { RadioGroup1Click(sender); };
    RadioGroup2->OnClick = [this](QObject *sender) { RadioGroup2Click(sender); };
    RadioGroup_Portfestlegung->OnClick = [this](QObject *sender) {
        RadioGroup_PortfestlegungClick(sender);
    };
    RadioGroup_Port0->OnClick = [this](QObject *sender) { RadioGroup_Port0Click(sender); };
    RadioGroup_Port1->OnClick = [this](QObject *sender) { RadioGroup_Port1Click(sender); };
    RadioGroup_Port2->OnClick = [this](QObject *sender) { RadioGroup_Port2Click(sender); };
    Button1->OnClick = [this](QObject *sender) { Button1Click(sender); };
    Button2->OnClick = [this](QObject *sender) { Button2Click(sender); };
    Button3->OnClick = [this](QObject *sender) { Button3Click(sender); };
    Button4->OnClick = [this](QObject *sender) { Button4Click(sender); };
    Button5->OnClick = [this](QObject *sender) { Button5Click(sender); };
    Button6->OnClick = [this](QObject *sender) { Button6Click(sender); };
    Button8->OnClick = [this](QObject *sender) { Button8Click(sender); };
    Timer1->setOnTimer([this](QObject *sender) { Timer1Timer(sender); });
}

void TForm2::setPortGroups(int itemIndex)
{
    RadioGroup_Port0->setItemIndex(itemIndex);
    RadioGroup_Port1->setItemIndex(itemIndex);
    RadioGroup_Port2->setItemIndex(itemIndex);
}

// Every handler below first checks that the component is still there: it lets pending messages
// through while it is being freed, so a click or a tick may arrive then. A write of USBportactive
// shows boxes, and a handler run from one of them may get the component freed: look again after.

void TForm2::RadioGroup1Click(QObject *)
{
    if (!CardComponent)
        return;
    selectCard(CardComponent, RadioGroup1, Panel1);
}

void TForm2::Button1Click(QObject *)
{
    if (!CardComponent)
        return;
    CardComponent->setUSBportactive(true);
    // Pressed on the open card, the write closes it again: the panel shows what the card is now,
    // never the state it had before the press. The card choice and the port groups stay.
    if (!CardComponent || !showCurrentCardState(CardComponent, Panel1))
        return;
    RadioGroup1->setItemIndex(CardComponent->USBportAddr() - 1);
    // A freshly opened card has all its ports as inputs.
    setPortGroups(0);
}

void TForm2::FormCreate(QObject *)
{
    CardComponent = new TKarvex(this);
    CardComponent->setUSBLanguage(TKarvex::German);
}

void TForm2::FormClose(QObject *, TCloseAction &Action)
{
    if (!CardComponent)
        return;
    if (CardComponent->USBprocess()) {
        // The activation that set the flag is further down this call stack: it must finish
        // before the component can go. Ask it to stop and let the user close again.
        Action = caNone;
        CardComponent->CancelProcess();
        return;
    }
    if (CardComponent->USBportTest()) {
        // The self-test is further down this call stack and goes on using the component after
        // this returns: close once it has returned (Button3Click).
        Action = caNone;
        m_closeAfterTest = true;
        return;
    }
    // No tick from now on, and none of the messages let through while the component closes its
    // cards finds it.
    Timer1->setEnabled(false);
    TKarvex *component = CardComponent;
    CardComponent = nullptr;
    delete component;
}

void TForm2::Button2Click(QObject *)
{
    if (!CardComponent)
        return;
    CardComponent->setUSBportactive(false);
    if (!CardComponent || CardComponent->USBportactive())
        return;
    showCardState(Panel1, false);
    setPortGroups(-1);
}

void TForm2::Button3Click(QObject *)
{
    if (!CardComponent)
        return;
    CardComponent->setUSBportTest(true);
    if (CardComponent && CardComponent->USBportTest()) {
        // A test was already running further down: this press started nothing.
        showTestRunning();
        return;
    }
    if (m_closeAfterTest) {
        m_closeAfterTest = false;
        close();
    }
}

void TForm2::Button4Click(QObject *)
{
    if (!CardComponent)
        return;
    readPortsIntoView(CardComponent, HexEdit1, Led1);
}

void TForm2::Button5Click(QObject *)
{
    if (!CardComponent)
        return;
    writePortsFromField(CardComponent, HexEdit1, Led1);
}

void TForm2::RadioGroup2Click(QObject *)
{
    if (!CardComponent)
        return;
    selectSearchMode(CardComponent, RadioGroup2);
}

void TForm2::RadioGroup_PortfestlegungClick(QObject *)
{
    if (!CardComponent)
        return;
    // The port groups' handlers that this sets off do nothing: the common choice is not USER.
    if (selectCommonDirection(CardComponent, RadioGroup_Portfestlegung))
        setPortGroups(RadioGroup_Portfestlegung->ItemIndex());
}

void TForm2::Button6Click(QObject *)
{
    Counter = 0;
    Timer1->setEnabled(true);
}

void TForm2::Button8Click(QObject *)
{
    Timer1->setEnabled(false);
}

void TForm2::Timer1Timer(QObject *)
{
    ++Counter;
    if (!CardComponent)
        return;
    if (CardComponent->USBportactive() && CardComponent->USBPortAllCMD() == TKarvex::qoutput) {
        CardComponent->WritePorts(Counter);
        Led1->setLEDHexValue(Counter);
    }
}

void TForm2::portGroupClick(TRadioGroup *group, int port)
{
    if (!CardComponent || RadioGroup_Portfestlegung->ItemIndex() != 2)
        return;
    TKarvex::TQUSBcommand command;
    switch (group->ItemIndex()) {
    case 0:
        command = TKarvex::qinput;
        break;
    case 1:
        command = TKarvex::qoutput;
        break;
    default:
        return;
    }
    switch (port) {
    case 0:
        CardComponent->setUSBPort0CMD(command);
        break;
    case 1:
        CardComponent->setUSBPort1CMD(command);
        break;
    default:
        CardComponent->setUSBPort2CMD(command);
        break;
    }
}

void TForm2::RadioGroup_Port0Click(QObject *)
{
    portGroupClick(RadioGroup_Port0, 0);
}

void TForm2::RadioGroup_Port1Click(QObject *)
{
    portGroupClick(RadioGroup_Port1, 1);
}

void TForm2::RadioGroup_Port2Click(QObject *)
{
    portGroupClick(RadioGroup_Port2, 2);
}
