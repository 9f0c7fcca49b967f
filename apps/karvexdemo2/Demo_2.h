// Demo 2's window: switches the card component active at start, turns every port of the card it
// found into an output and writes a running counter to it, and to the LED row, every millisecond.
#pragma once

#include <karvex/Forms.h>

#include <cstdint>

class QObject;
class TKarvex;
class TLabel;
class TLed;
class TTimer;

class TForm2 : public TForm
{
    Q_OBJECT

public:
    // Owned by the window and destroyed with it, after FormDestroy.
    TKarvex *Karvex1;
    TLed *Led1;
    TTimer *Timer1;
    TLabel *Label1;
    TLabel *Label2;
    TLabel *Label3;
    TLabel *Label4;

    void Timer1Timer(QObject *Sender);
    void FormCreate(QObject *Sender);
    void FormDestroy(QObject *Sender);

    // Builds the window from its description; FormCreate runs afterwards (TForm::DoCreate).
    explicit TForm2(QWidget *parent = nullptr);
};

extern TForm2 *Form2;

// The caption of the program's plain messages.
inline const char *const ProgramTitle = "Lumo Demo 2 - Karvex";

// The value the next tick shows and writes; wraps from 0xFFFFFFFF to 0.
extern uint32_t Counter;
