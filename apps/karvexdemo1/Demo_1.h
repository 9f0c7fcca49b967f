// Demo 1's window: choose a card number and how cards are found, open and close cards, switch
// all 24 lines between input and output, read them into the hex field and the LED row, write the
// field's number, and run the card's self-test. A panel shows whether the current card is open.
#pragma once

#include <karvex/Forms.h>

class QObject;
class TButton;
class THexEdit;
class TKarvex;
class TLabel;
class TLed;
class TPanel;
class TRadioGroup;

class TForm2 : public TForm
{
    Q_OBJECT

public:
    // Owned by the window and destroyed with it.
    TLed *Led1;
    TRadioGroup *RadioGroup1;
    TRadioGroup *RadioGroup2;
    TButton *Button1;
    TButton *Button2;
    TButton *Button3;
    TButton *Button4;
    TButton *Button5;
    TRadioGroup *RadioGroup3;
    THexEdit *HexEdit1;
    TPanel *Panel1;
    TLabel *Label2;
    TLabel *Label3;
    TKarvex *Karvex1;

    void RadioGroup2Click(QObject *Sender);
    void RadioGroup1Click(QObject *Sender);
    void RadioGroup3Click(QObject *Sender);
    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void Button4Click(QObject *Sender);
    void Button5Click(QObject *Sender);
    void FormCreate(QObject *Sender);
    void FormClose(QObject *Sender, TCloseAction &Action);

    // Builds the window from its description; FormCreate runs afterwards (TForm::DoCreate).
    explicit TForm2(QWidget *parent = nullptr);
};

extern TForm2 *Form2;

// The caption of the program's plain messages.
inline const char *const ProgramTitle = "Lumo Demo 1 - Karvex";
