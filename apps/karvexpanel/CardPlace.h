// One card place of the bench as the panel shows it: the switch that plugs the card in or pulls
// it out, who holds it open, how fast it is written, and per line what the card drives, what the
// outside world drives and whether the line is broken. It reads the bench only through the
// simulator's watching calls and never opens the card: a program using it notices nothing.
#pragma once

#include "WriteRate.h"
#include "cardstate.h"
#include <karvex/HexEdit.h>

#include <QGroupBox>
#include <QString>

#include <array>
#include <cstdint>

class QCheckBox;
class QLabel;
class TLed;
class TLineSwitches;

// What the bench holds for one card place at one moment: the card, who holds it and how often it
// was written.
struct CardView : karvex::CardState
{
    int holderState = QSIM_HOLDER_FREE; // as QSimHolder gives it
    uint32_t holderPid = 0;
    QString holderName;
    uint64_t writes = 0;

    static CardView read(uint32_t deviceIndex);
    bool operator==(const CardView &) const = default;
};

// "held by NAME (pid N)" and the like: who has the card, for the line under its switch.
QString holderText(const CardView &view);

// The hex field for a card's 24 input levels. It takes what the user typed on Return (the
// keypad's Enter too) and when the user leaves it after typing; until then the bench's own
// changes do not overwrite the typing. Escape drops the typing. Unlike the programs' hex field it
// edits as other fields do: Ctrl+A and the clipboard keys work, a click into it selects all, and
// a digit typed into a full field takes the place of the one after the cursor (at the end, the
// digits move left to make room, as on a calculator).
class TInputLevelsField : public THexEdit
{
    Q_OBJECT

public:
    explicit TInputLevelsField(QWidget *parent);

    // Shows the bench's levels unless the user is typing.
    void showLevels(uint32_t levels);
    bool isTyping() const { return m_typing; }

signals:
    void levelsEntered(uint32_t levels);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void enter();
    void makeRoomFor(const QKeyEvent &event);

    bool m_typing = false;
    bool m_selectOnRelease = false; // the click that brought the keyboard here
    uint32_t m_benchLevels = 0;     // as last shown: what Escape gives back
};

class TCardPlace : public QGroupBox
{
    Q_OBJECT

public:
    static constexpr int Width = 588;
    static constexpr int Height = 140;

    TCardPlace(uint32_t deviceIndex, QWidget *parent);

    uint32_t deviceIndex() const { return m_deviceIndex; }

    // Brings the place up to date with the bench; touches only what changed.
    void showBench();
    // Counts the card's writes at time nowMs; with showRate, puts the rate on the screen.
    void sampleWrites(qint64 nowMs, bool showRate);

    // The pieces, for the window's tab order and for tests.
    QCheckBox *plugSwitch() const { return m_plug; }
    QLabel *holderLabel() const { return m_holder; }
    QLabel *rateLabel() const { return m_rate; }
    QLabel *directionMark(int port) const { return m_direction[std::size_t(port)]; }
    TLed *drivenLeds(int port) const { return m_driven[std::size_t(port)]; }
    TLineSwitches *outsideSwitches() const { return m_outside; }
    TLineSwitches *stuckSwitches() const { return m_stuck; }
    TInputLevelsField *inputLevelsField() const { return m_field; }

protected:
    // The mnemonic of the title (Alt+N) goes to the plug switch, whatever was used last here.
    bool event(QEvent *event) override;

private:
    void plugClicked(bool plugged);
    void outsideToggled(int line);
    void stuckToggled(int line);
    void levelsEntered(uint32_t levels);
    void showView(const CardView &view);
    void showDriven(int port, bool driving, uint32_t value);

    uint32_t m_deviceIndex;
    CardView m_shown;
    bool m_shownOnce = false;
    TWriteRate m_rateMeter;

    QCheckBox *m_plug;
    QLabel *m_holder;
    QLabel *m_rate;
    std::array<QLabel *, karvex::kPortsPerCard> m_direction{};
    std::array<TLed *, karvex::kPortsPerCard> m_driven{};
    std::array<QLabel *, karvex::kPortsPerCard> m_undriven{};
    TLineSwitches *m_outside;
    TLineSwitches *m_stuck;
    TInputLevelsField *m_field;
};
