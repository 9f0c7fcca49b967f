// The test bench's window: card choice, search mode, open and close, common and per-port
// directions, read and write through a hex field and an LED row, the self-test and a counter that
// a 1 ms timer writes to the card. The card component is made at start and freed on closing.
#pragma once

#include <karvex/Forms.h>

#include <QPointer>
#include <cstdint>

class QObject;
class TButton;
class THexEdit;
class TKarvex;
class TLabel;
class TLed;
class TPanel;
class TRadioGroup;
class TTimer;

class TForm2 : public TForm
{
    Q_OBJECT

public:
    // Owned by the window and destroyed with it.
    TPanel *Panel1;
    TRadioGroup *RadioGroup1;
    TButton *Button1;
    TButton *Button2;
    TButton *Button3;
    TButton *Button4;
    THexEdit *HexEdit1;
    TButton *Button5;
    TRadioGroup *RadioGroup2;
    TRadioGroup *RadioGroup_Portfestlegung;
    TLed *Led1;
    TLabel *Label1;
    TLabel *Label2;
    TLabel *Label3;
    TButton *Button6;
    TTimer *Timer1;
    TButton *Button8;
    TLabel *Label4;
    TRadioGroup *RadioGroup_Port0;
    TRadioGroup *RadioGroup_Port1;
    TRadioGroup *RadioGroup_Port2;

    void RadioGroup1Click(QObject *Sender);
    void Button1Click(QObject *Sender);
    void FormCreate(QObject *Sender);
    void FormClose(QObject *Sender, TCloseAction &Action);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void Button4Click(QObject *Sender);
    void Button5Click(QObject *Sender);
    void RadioGroup2Click(QObject *Sender);
    void RadioGroup_PortfestlegungClick(QObject *Sender);
    void Button6Click(QObject *Sender);
    void Button8Click(QObject *Sender);
    void Timer1Timer(QObject *Sender);
    void RadioGroup_Port0Click(QObject *Sender);
    void RadioGroup_Port1Click(QObject *Sender);
    void RadioGroup_Port2Click(QObject *Sender);

    // Builds the window from its description; FormCreate runs afterwards (TForm::DoCreate).
    explicit TForm2(QWidget *parent = nullptr);

private:
    void setPortGroups(int itemIndex);
    void portGroupClick(TRadioGroup *group, int port);

    // A close request came while the self-test was running; it is carried out once the test has
    // returned.
    bool m_closeAfterTest = false;
};

extern TForm2 *Form2;

// The caption of the program's plain messages.
inline const char *const ProgramTitle = "ZORU-VER24 Test";

// The card component of this program, made by FormCreate with the window as owner. Empty once
// FormClose has freed it (or the window has gone), so a late handler finds it gone.
extern QPointer<TKarvex> CardComponent;

// The value the counter timer writes; every tick adds 1 first, wrapping from 0xFFFFFFFF to 0.
extern uint32_t Counter;
