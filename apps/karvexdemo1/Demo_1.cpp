#include "Demo_1.h"

#include "AppServices.h"
#include "Button.h"
#include "Controls.h"
#include "HexEdit.h"
#include "Karvex.h"
#include "LED.h"
#include "Label.h"
#include "Panel.h"
#include "RadioGroup.h"
#include "StoredValues.h"
#include "WindowFont.h"

TForm2 *Form2 = nullptr;

namespace {

QFont controlFont(int pixels)
{
    return windowFont(QStringLiteral("Arial"), pixels, true);
}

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
    setFont(windowFont(QStringLiteral("Tahoma"), 11));
    setBorderIcons(biSystemMenu);

    // The controls in the order of the window description, each with its stored values.
    Led1 = new TLed(this);
    Led1->setObjectName(QStringLiteral("Led1"));
    Led1->SetBounds(8, 262, 393, 16);
    applyStoredValues(Led1, {{"LEDcounter", 24},
                             {"LEDnumber", 0},
                             {"LEDon", false},
                             {"LEDoriant", QStringLiteral("psDegree_180")},
                             {"LEDwidth", 0},
                             {"LEDheight", 0}});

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

    HexEdit1 = new THexEdit(this);
    HexEdit1->setObjectName(QStringLiteral("HexEdit1"));
    HexEdit1->setGeometry(297, 196, 121, 42);
    HexEdit1->setFont(controlFont(29));
    // Hints are off in this window: the text is kept with the field but never shown.
    HexEdit1->setProperty("Hint", QStringLiteral("Hexwert angeben"));
    applyStoredValues(HexEdit1, {{"maxlength", 6}, {"NumRETURN", false}, {"Hexvalue", 0}});

    Panel1 = placeControl<TPanel>(this, "Panel1", QRect(8, 187, 281, 52), controlFont(16));
    showCardOpen(false);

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

void TForm2::showCardOpen(bool open)
{
    Panel1->setColor(open ? clGreen : clRed);
    Panel1->setCaption(open ? QStringLiteral("Karte offen") : QStringLiteral("Karte geschlossen"));
}

void TForm2::FormCreate(QObject *)
{
    Karvex1->setUSBLanguage(TKarvex::German);
}

void TForm2::RadioGroup1Click(QObject *)
{
    Karvex1->setUSBportAddr(RadioGroup1->ItemIndex() + 1);
    showCardOpen(Karvex1->USBportactive());
}

void TForm2::RadioGroup2Click(QObject *)
{
    switch (RadioGroup2->ItemIndex()) {
    case 0:
        Karvex1->setUSBportconnect(TKarvex::user);
        break;
    case 1:
        Karvex1->setUSBportconnect(TKarvex::auto_);
        break;
    default:
        break;
    }
}

void TForm2::RadioGroup3Click(QObject *)
{
    switch (RadioGroup3->ItemIndex()) {
    case 0:
        Karvex1->setUSBPortAllCMD(TKarvex::qinput);
        break;
    case 1:
        Karvex1->setUSBPortAllCMD(TKarvex::qoutput);
        break;
    default:
        break;
    }
}

void TForm2::Button1Click(QObject *)
{
    Karvex1->setUSBLanguage(TKarvex::German);
    Karvex1->setUSBportactive(true);
    if (!Karvex1->USBportactive())
        return;
    showCardOpen(true);
    RadioGroup1->setItemIndex(Karvex1->USBportAddr() - 1);
}

void TForm2::Button2Click(QObject *)
{
    Karvex1->setUSBportactive(false);
    showCardOpen(false);
}

void TForm2::Button3Click(QObject *)
{
    Karvex1->setUSBportTest(true);
    // Still running: this click came in a pause of a test that was already under way further
    // down the call stack, and the write started nothing.
    if (Karvex1->USBportTest())
        appServices().ShowMessage(QStringLiteral("Test läuft noch !!!!."));
}

void TForm2::Button4Click(QObject *)
{
    HexEdit1->setText(THexEdit::FormatHexValue(qint32(Karvex1->ReadPorts()), 6));
    Led1->setLEDHexValue(Karvex1->ReadPorts());
}

void TForm2::Button5Click(QObject *)
{
    HexEdit1->setNumRETURN(true);
    Karvex1->WritePorts(quint32(HexEdit1->Hexvalue()));
    Led1->setLEDHexValue(uint(HexEdit1->Hexvalue()));
}

void TForm2::FormClose(QObject *, TCloseAction &Action)
{
    // A self-test further down the call stack would go on driving the card, and showing its
    // boxes, after the window had gone: the window stays until the test is over.
    if (Karvex1->USBportTest()) {
        Action = caNone;
        appServices().ShowMessage(QStringLiteral("Test läuft noch !!!!."));
        return;
    }
    for (int card = 1; card <= TKarvex::CardCount; ++card) {
        Karvex1->setUSBportAddr(card);
        Karvex1->setUSBportactive(false);
    }
}
