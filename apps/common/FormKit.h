// What the kit's three program windows share: their fonts, the LED row and the card component
// as their window descriptions store them, the card-state panel's two looks, and the handlers
// that the test bench and Demo 1 have in common.
#pragma once

#include <QFont>
#include <QString>

class QObject;
class QWidget;
class THexEdit;
class TKarvex;
class TLed;
class TPanel;
class TRadioGroup;

namespace formkit {

// The windows' own font (Tahoma) and their controls' font (bold Arial), by pixel height.
QFont formFont(int pixels);
QFont controlFont(int pixels);

// The row of 24 LEDs named "Led1" at its place, drawn right to left, all dark.
TLed *placeLedRow(QWidget *form, int left, int top, int width, int height);

// The hexadecimal entry field named "HexEdit1" at its place, for six digits, empty; wider than
// its place where six of its widest digits would not show whole.
THexEdit *placeHexField(QWidget *form, int left, int top, int width, int height, int fontPixels);

// The card component named "Karvex1" with the stored values of a window description (German
// messages, not active, card 1, all ports inputs), left in its loading state: the form calls
// Loaded once its remaining controls are made.
TKarvex *loadCardComponent(QObject *form);

// Green "Karte offen" or red "Karte geschlossen".
void showCardState(TPanel *panel, bool open);
// The look for whether the component's current card is open now; returns whether it is.
bool showCurrentCardState(const TKarvex *card, TPanel *panel);

// The card number chosen in the card group (item 0 is card 1), and the panel for that card.
void selectCard(TKarvex *card, const TRadioGroup *cards, TPanel *panel);
// The search mode chosen in the function group: item 0 USER, item 1 AUTO, other items nothing.
void selectSearchMode(TKarvex *card, const TRadioGroup *modes);
// The common direction chosen in a group whose items 0 and 1 are INPUT and OUTPUT; returns
// whether one was set.
bool selectCommonDirection(TKarvex *card, const TRadioGroup *directions);
// PORT READ: the card's lines into the hex field (six digits) and the LED row.
void readPortsIntoView(TKarvex *card, THexEdit *field, TLed *row);
// PORT WRITE: the field's number to the card and the LED row, the field taking its entry first.
void writePortsFromField(TKarvex *card, THexEdit *field, TLed *row);

// The plain message shown when a self-test is asked for while one is running.
extern const QString TestRunningText;
void showTestRunning();

} // namespace formkit
