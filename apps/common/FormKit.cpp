/*
 * Builds the controls and the card component that the kit's forms share, and wires the common
 * handlers between radio groups, the card component, the hex field, the LED row and the card-state
 * panel. Each control is made as a child of the given form and gets its settings through
 * applyStoredValues, as a loaded window description would give them. The card component is
 * returned with its loading state still set. The handlers turn a radio group's ItemIndex into a
 * card setting, or move the port word between card, field and LED row.
 */
#include "FormKit.h"

#include <karvex/AppServices.h>
#include <karvex/HexEdit.h>
#include <karvex/Karvex.h>
#include <karvex/LED.h>
#include <karvex/Panel.h>
#include <karvex/RadioGroup.h>
#include <karvex/StoredValues.h>
#include <karvex/WindowColours.h>
#include <karvex/WindowFonts.h>

using namespace karvex;

namespace formkit {

const QString TestRunningText = QStringLiteral("Test läuft noch !!!!.");

QFont formFont(int pixels)
{
    return windowFont(QStringLiteral("Tahoma"), pixels);
}

QFont controlFont(int pixels)
{
    return windowFont(QStringLiteral("Arial"), pixels, true);
}

TLed *placeLedRow(QWidget *form, int left, int top, int width, int height)
{
    auto *row = new TLed(form);
    row->setObjectName(QStringLiteral("Led1"));
    row->SetBounds(left, top, width, height);
    applyStoredValues(row, {{"LEDcounter", 24},
                            {"LEDnumber", 0},
                            {"LEDon", false},
                            {"LEDoriant", QStringLiteral("psDegree_180")},
                            {"LEDwidth", 0},
                            {"LEDheight", 0}});
    return row;
}

THexEdit *placeHexField(QWidget *form, int left, int top, int width, int height, int fontPixels)
{
    auto *field = new THexEdit(form);
    field->setObjectName(QStringLiteral("HexEdit1"));
    field->setGeometry(left, top, width, height);
    field->setFont(controlFont(fontPixels));
    applyStoredValues(field, {{"maxlength", 6}, {"NumRETURN", false}, {"Hexvalue", 0}});
    // The places were measured with narrower digits than these fonts have: where the widest
    // digits would scroll the first ones out of sight, the field grows to the right, as far as
    // they need.
    field->resize(qMax(width, field->widthToShowDigits(field->MaxLength())), height);
    return field;
}

TKarvex *loadCardComponent(QObject *form)
{
    // The component learns that it is being loaded only after its constructor, as on any form.
    auto *card = new TKarvex(form);
    card->setLoading(true);
    card->setName(QStringLiteral("Karvex1"));
    applyStoredValues(card, {{"USBLanguage", QStringLiteral("German")},
                             {"USBportactive", false},
                             {"USBportAddr", 1},
                             {"USBPortAllCMD", QStringLiteral("qinput")},
                             {"USBPort0CMD", QStringLiteral("qinput")},
                             {"USBPort1CMD", QStringLiteral("qinput")},
                             {"USBPort2CMD", QStringLiteral("qinput")},
                             {"USBportTest", false}});
    // Returned with loading still set: ending it is left to the form.
    return card;
}

void showCardState(TPanel *panel, bool open)
{
    panel->setColor(open ? clGreen : clRed);
    panel->setCaption(open ? QStringLiteral("Karte offen") : QStringLiteral("Karte geschlossen"));
}

bool showCurrentCardState(const TKarvex *card, TPanel *panel)
{
    const bool open = card->USBportactive();
    showCardState(panel, open);
    return open;
}

void selectCard(TKarvex *card, const TRadioGroup *cards, TPanel *panel)
{
    // Item indexes count from 0 and card addresses from 1, so the third item (index 2) selects
    // card 3.
    card->setUSBportAddr(cards->ItemIndex() + 1);
    // Redrawn because the newly addressed card may be open while the previous one was not, or the
    // reverse.
    showCurrentCardState(card, panel);
}

void selectSearchMode(TKarvex *card, const TRadioGroup *modes)
{
    switch (modes->ItemIndex()) {
    case 0:
        card->setUSBportconnect(TKarvex::user);
        break;
    case 1:
        card->setUSBportconnect(TKarvex::auto_);
        break;
    // Any other index, including none chosen, leaves the card's search mode as it was.
    default:
        break;
    }
}

bool selectCommonDirection(TKarvex *card, const TRadioGroup *directions)
{
    switch (directions->ItemIndex()) {
    case 0:
        card->setUSBPortAllCMD(TKarvex::qinput);
        return true;
    case 1:
        card->setUSBPortAllCMD(TKarvex::qoutput);
        return true;
    // Nothing is sent to the card, and false lets the caller tell that no direction was chosen.
    default:
        return false;
    }
}

void readPortsIntoView(TKarvex *card, THexEdit *field, TLed *row)
{
    // Padded to six hex digits, so a port value of 255 shows with four leading zeros.
    field->setText(THexEdit::FormatHexValue(qint32(card->ReadPorts()), 6));
    row->setLEDHexValue(card->ReadPorts());
}

void writePortsFromField(TKarvex *card, THexEdit *field, TLed *row)
{
    field->setNumRETURN(true);
    // The cast keeps the bit pattern of the field's signed value.
    card->WritePorts(quint32(field->Hexvalue()));
    row->setLEDHexValue(uint(field->Hexvalue()));
}

void showTestRunning()
{
    appServices().ShowMessage(TestRunningText);
}

} // namespace formkit
