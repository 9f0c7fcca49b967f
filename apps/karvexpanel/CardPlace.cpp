/*
 * Shows one simulated card and lets a person work its outside switches. CardView::read combines
 * the card's state with its holder and its write count into one snapshot. showView compares each
 * snapshot with the last one shown and touches only what changed: the plug switch, the holder
 * text, each port's direction mark, its driven LEDs or "not driven" text, the two switch rows and
 * the hex field. Each user action (plugging, toggling a line, entering levels) writes to the
 * simulator and then re-reads it through showBench, so the display always comes from the bench,
 * never from the control that was touched. The hex field ignores refreshes while the person is
 * typing, until Return, Escape or leaving the field.
 */
#include "CardPlace.h"

#include "LineLayout.h"
#include "LineSwitches.h"
#include "PanelLook.h"
#include <karvex/LED.h>
#include <karvex/qlib32sim.h>

#include <QCheckBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>

#include <cmath>
#include <utility>

using linelayout::Cell;
using linelayout::portLeft;
using linelayout::PortWidth;
using linelayout::StripWidth;

namespace {

// Places inside the card's frame.
constexpr int Left = 10;
// The port strip starts at StripLeft. The right column begins 16 pixels past its end, and the row
// tops below go down the card in display order.
constexpr int StripLeft = 74;
constexpr int RightColumn = StripLeft + StripWidth + 16;
constexpr int RightWidth = TCardPlace::Width - RightColumn - 10;
constexpr int HeaderTop = 22;
constexpr int MarksTop = 46;
constexpr int DrivenTop = 64;
constexpr int OutsideTop = 84;
constexpr int StuckTop = 104;
constexpr int BitsTop = 121;
constexpr int RowHeight = Cell;

QLabel *placeText(QWidget *parent, const QString &text, const QRect &bounds, const QFont &font,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(bounds);
    label->setFont(font);
    label->setAlignment(alignment);
    return label;
}

QString directionText(int port, bool attached, bool output)
{
    const QString name = QStringLiteral("Port %1").arg(port);
    if (!attached)
        return name;
    // Rich text, coloured by direction. A card that isn't plugged in shows only the port name,
    // because it has no direction to show.
    return output ? name + QStringLiteral(" \u00b7 <b style=\"color:#b00000\">OUT</b>")
                  : name + QStringLiteral(" \u00b7 <b style=\"color:#1050a0\">IN</b>");
}

QString rateText(double perSecond)
{
    // Rounded to whole writes, so 0.6 shows as "1 write/s" and 2.4 as "2 writes/s".
    const auto rounded = std::llround(perSecond);
    return rounded == 1 ? QStringLiteral("1 write/s") : QStringLiteral("%1 writes/s").arg(rounded);
}

// The editing keys every other field knows. The programs' hex field leaves them out (it takes no
// Ctrl keys at all); this one is the panel's own.
bool isEditingShortcut(QKeyEvent *event)
{
    // keyPressEvent hands these straight to QLineEdit, past THexEdit's own key handling.
    for (QKeySequence::StandardKey key :
         {QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste,
          QKeySequence::Undo, QKeySequence::Redo})
        if (event->matches(key))
            return true;
    return false;
}

bool isHexDigitKey(const QKeyEvent &event)
{
    // Shift is allowed, since typing A to F may need it; any other modifier means the key is not a
    // digit.
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    const QString text = event.text();
    // Keys that produce no text, or more than one character, are not digits.
    if (text.size() != 1)
        return false;
    const QChar c = text.front();
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

} // namespace

CardView CardView::read(uint32_t deviceIndex)
{
    CardView v;
    // Fills the CardState part of the view from the bench; the fields below add the holder and the
    // write count.
    static_cast<karvex::CardState &>(v) = karvex::CardState::read(deviceIndex);
    QSimHolderInfo holder{};
    // QSimHolder returns the holder state and fills in the pid and name used below.
    v.holderState = QSimHolder(deviceIndex, &holder);
    v.holderPid = holder.pid;
    v.holderName = QString::fromLocal8Bit(holder.name);
    v.writes = QSimCardWriteCount(deviceIndex);
    return v;
}

QString holderText(const CardView &view)
{
    // Without a name only the pid is shown.
    const QString who =
        view.holderName.isEmpty()
            ? QStringLiteral("pid %1").arg(view.holderPid)
            : QStringLiteral("%1 (pid %2)").arg(view.holderName).arg(view.holderPid);
    switch (view.holderState) {
    case QSIM_HOLDER_HELD:
        return QStringLiteral("Held by ") + who;
    case QSIM_HOLDER_ENDED:
        return QStringLiteral("Left by %1, which has ended").arg(who);
    default:
        // Every other holder state reads as free, or as an empty place when no card is plugged in.
        return view.attached ? QStringLiteral("Free") : QStringLiteral("No card in this place");
    }
}

// ---- the hex field -----------------------------------------------------------------------------

TInputLevelsField::TInputLevelsField(QWidget *parent) : THexEdit(parent)
{
    // Six hex digits cover the 24 lines.
    setMaxLength(6);
    // textEdited fires only for the user's edits, not for setText, so this marks typing that has
    // not been sent yet.
    connect(this, &QLineEdit::textEdited, this, [this] { m_typing = true; });
}

void TInputLevelsField::showLevels(uint32_t levels)
{
    // Kept masked to the 24 lines, so that Escape can put them back.
    m_benchLevels = levels & karvex::kAllLines;
    const QString text = FormatHexValue(qint32(m_benchLevels), MaxLength());
    // Left alone while typing. It is also left alone when the text is unchanged, since setText
    // would move the cursor and drop the selection on every refresh.
    if (!m_typing && text != this->text())
        setText(text);
}

void TInputLevelsField::enter()
{
    // m_typing is cleared before emitting, so the bench refresh that follows the write can rewrite
    // the field. The value sent is masked to 24 lines.
    setNumRETURN(true);
    m_typing = false;
    emit levelsEntered(uint32_t(Hexvalue()) & karvex::kAllLines);
}

// A full field takes a digit only in place of another.
void TInputLevelsField::makeRoomFor(const QKeyEvent &event)
{
    // Only a digit typed into a full, editable field with nothing selected needs room. A MaxLength
    // of 0 or less means no limit.
    if (!isHexDigitKey(event) || hasSelectedText() || isReadOnly() || MaxLength() <= 0 ||
        text().size() < MaxLength())
        return;
    if (cursorPosition() < text().size()) {
        // Inside the text the digit overwrites the next one: "00ff00" with the cursor at 2, typing
        // "a", gives "00af00".
        setSelection(cursorPosition(), 1);
        return;
    }
    // At the end: the first digit goes, and the new one comes in on the right.
    QString shifted = text();
    // Shortens the text to MaxLength − 1: "00ff00" becomes "0ff00", and typing "a" then gives
    // "0ff00a".
    shifted.remove(0, shifted.size() - MaxLength() + 1);
    setText(shifted);
    end(false);
}

// The order matters: shortcuts first, then commit, then undo, and only then is room made for a
// digit before THexEdit takes the key.
void TInputLevelsField::keyPressEvent(QKeyEvent *event)
{
    if (isEditingShortcut(event)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    // Return commits even without typing, sending what the field shows.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        enter();
        event->accept();
        return;
    }
    // Escape gives the bench's levels back.
    if (event->key() == Qt::Key_Escape && m_typing) {
        // Escape is taken only while typing; otherwise THexEdit receives it.
        m_typing = false;
        showLevels(m_benchLevels);
        event->accept();
        return;
    }
    makeRoomFor(*event);
    THexEdit::keyPressEvent(event);
}

void TInputLevelsField::focusInEvent(QFocusEvent *event)
{
    // Tab and Alt already select all; a click would put the cursor where it fell, and the press
    // and release that follow would take the selection away again.
    m_selectOnRelease = event->reason() == Qt::MouseFocusReason;
    // The flag is set only for focus that comes from a mouse click.
    THexEdit::focusInEvent(event);
}

void TInputLevelsField::mouseReleaseEvent(QMouseEvent *event)
{
    // The base runs first, so that a drag selection is already in place when it is checked below.
    THexEdit::mouseReleaseEvent(event);
    // A drag over some digits selects those.
    if (std::exchange(m_selectOnRelease, false) && !hasSelectedText())
        selectAll();
}

// Leaving the field with unsent typing commits it, just as Return does.
void TInputLevelsField::focusOutEvent(QFocusEvent *event)
{
    // A popup (the context menu) takes the keyboard only for a moment.
    if (m_typing && event->reason() != Qt::PopupFocusReason)
        enter();
    THexEdit::focusOutEvent(event);
}

// ---- the card place ----------------------------------------------------------------------------

TCardPlace::TCardPlace(uint32_t deviceIndex, QWidget *parent)
    : QGroupBox(parent), m_deviceIndex(deviceIndex)
{
    // deviceIndex counts from 0 and the card number from 1. "Card &1" gives the box an Alt+1
    // mnemonic.
    const int number = int(deviceIndex) + 1;
    setObjectName(QStringLiteral("Card%1").arg(number));
    // The mnemonic takes the keyboard to the card's first control, its plug switch.
    setTitle(QStringLiteral("Card &%1").arg(number));
    setFont(panelFont(13, true));
    resize(Width, Height);

    const QFont text = panelFont(12);
    const QFont small = panelFont(10);
    QPalette greyText = palette();
    greyText.setColor(QPalette::WindowText, QColor(110, 110, 110));

    m_plug = new QCheckBox(QStringLiteral("Plugged in"), this);
    m_plug->setObjectName(QStringLiteral("PlugSwitch"));
    m_plug->setFont(text);
    m_plug->setGeometry(Left, HeaderTop, 96, 20);
    m_plug->setToolTip(
        QStringLiteral("Plug card %1 in, or pull it out while programs use it").arg(number));
    // clicked fires only for the user's clicks, so setChecked in showView never calls back into
    // the bench.
    connect(m_plug, &QCheckBox::clicked, this, &TCardPlace::plugClicked);

    m_holder = placeText(this, QString(), QRect(Left + 104, HeaderTop, 300, 20), text);
    m_holder->setObjectName(QStringLiteral("Holder"));
    // The rate text starts 60 pixels left of the right column and is right-aligned within it.
    m_rate = placeText(this, QString(), QRect(RightColumn - 60, HeaderTop, RightWidth + 60, 20),
                       panelFont(12, true), Qt::AlignRight | Qt::AlignVCenter);
    m_rate->setObjectName(QStringLiteral("WriteRate"));
    m_rate->setToolTip(QStringLiteral("Writes that reached the card, per second"));

    // Each port gets a direction mark, an LED row, a "not driven" text in the same rectangle (only
    // one of the two is visible at a time) and its highest and lowest line numbers.
    for (int port = 0; port < karvex::kPortsPerCard; ++port) {
        const int x = StripLeft + portLeft(port);
        QLabel *mark = placeText(this, QString(), QRect(x, MarksTop, PortWidth, RowHeight), text,
                                 Qt::AlignCenter);
        mark->setTextFormat(Qt::RichText);
        mark->setObjectName(QStringLiteral("Port%1Direction").arg(port));
        m_direction[std::size_t(port)] = mark;

        auto *leds = new TLed(this);
        leds->setObjectName(QStringLiteral("Port%1Leds").arg(port));
        leds->SetBounds(x, DrivenTop, PortWidth, RowHeight);
        leds->setLEDcounter(karvex::kLinesPerPort);
        leds->setLEDoriant(TLed::psDegree_180);
        leds->setToolTip(
            QStringLiteral("What the card drives on port %1 while it is an output").arg(port));
        m_driven[std::size_t(port)] = leds;
        QLabel *undriven =
            placeText(this, QStringLiteral("not driven"), QRect(x, DrivenTop, PortWidth, RowHeight),
                      small, Qt::AlignCenter);
        undriven->setPalette(greyText);
        undriven->hide();
        m_undriven[std::size_t(port)] = undriven;

        // Port p covers lines p·kLinesPerPort up to this number. With eight lines to a port, port
        // 1 shows 15 on the left and 8 on the right.
        const int high = port * karvex::kLinesPerPort + karvex::kLinesPerPort - 1;
        placeText(this, QString::number(high), QRect(x, BitsTop, Cell * 2, 12), small);
        placeText(this, QString::number(high - karvex::kLinesPerPort + 1),
                  QRect(x + PortWidth - Cell * 2, BitsTop, Cell * 2, 12), small,
                  Qt::AlignRight | Qt::AlignVCenter);
    }

    placeText(this, QStringLiteral("Driven"), QRect(Left, DrivenTop, StripLeft - Left, RowHeight),
              text);
    placeText(this, QStringLiteral("Outside"), QRect(Left, OutsideTop, StripLeft - Left, RowHeight),
              text);
    placeText(this, QStringLiteral("Stuck low"), QRect(Left, StuckTop, StripLeft - Left, RowHeight),
              text);

    // Clicking a line in either row reaches the bench through outsideToggled or stuckToggled, with
    // that line's number.
    m_outside = new TLineSwitches(TLineSwitches::LevelLook, this);
    m_outside->setObjectName(QStringLiteral("OutsideSwitches"));
    m_outside->setGeometry(StripLeft, OutsideTop, StripWidth, RowHeight);
    m_outside->setToolTip(QStringLiteral("The level the outside world drives onto each input "
                                         "line (arrow keys and Space)"));
    m_outside->setAccessibleName(QStringLiteral("Outside levels of card %1").arg(number));
    connect(m_outside, &TLineSwitches::lineToggled, this, &TCardPlace::outsideToggled);

    m_stuck = new TLineSwitches(TLineSwitches::StuckLook, this);
    m_stuck->setObjectName(QStringLiteral("StuckSwitches"));
    m_stuck->setGeometry(StripLeft, StuckTop, StripWidth, RowHeight);
    m_stuck->setToolTip(QStringLiteral("Break a line: it reads low whatever drives it (arrow keys "
                                       "and Space)"));
    m_stuck->setAccessibleName(QStringLiteral("Broken lines of card %1").arg(number));
    connect(m_stuck, &TLineSwitches::lineToggled, this, &TCardPlace::stuckToggled);

    placeText(this, QStringLiteral("Inputs (hex)"),
              QRect(RightColumn, DrivenTop - 2, RightWidth, RowHeight), text);
    m_field = new TInputLevelsField(this);
    m_field->setObjectName(QStringLiteral("InputLevels"));
    m_field->setFont(panelFont(13, true));
    m_field->setGeometry(RightColumn, OutsideTop - 2, RightWidth, 26);
    m_field->setToolTip(QStringLiteral("All 24 outside levels at once; Return sets them"));
    m_field->setAccessibleName(QStringLiteral("Input levels of card %1").arg(number));
    connect(m_field, &TInputLevelsField::levelsEntered, this, &TCardPlace::levelsEntered);

    // m_shownOnce is still false here, so this first view sets every control.
    showBench();
}

bool TCardPlace::event(QEvent *event)
{
    // The group box would take the keyboard to the control last used in it.
    if (event->type() == QEvent::Shortcut) {
        // The mnemonic always goes to the plug switch.
        m_plug->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    return QGroupBox::event(event);
}

void TCardPlace::plugClicked(bool plugged)
{
    // The switch is not trusted for its state: showBench sets it from what the bench then reports.
    if (plugged)
        QSimAttach(m_deviceIndex);
    else
        QSimDetach(m_deviceIndex);
    showBench();
}

// The switch rows flip a line of what the bench holds now, not of what they last showed: another
// program may have changed the other lines since.
void TCardPlace::outsideToggled(int line)
{
    QSimSetInputLevels(m_deviceIndex, QSimInputLevels(m_deviceIndex) ^ (1u << line));
    showBench();
}

void TCardPlace::stuckToggled(int line)
{
    QSimSetStuckLow(m_deviceIndex, QSimStuckLow(m_deviceIndex) ^ (1u << line));
    showBench();
}

void TCardPlace::levelsEntered(uint32_t levels)
{
    // Bits 24 to 31 of the outside word are no line's: they stay as they are.
    const uint32_t upper = QSimInputLevels(m_deviceIndex) & ~karvex::kAllLines;
    // The entered value already lies within the 24 lines, so OR-ing it onto the kept upper bits
    // replaces exactly those lines.
    QSimSetInputLevels(m_deviceIndex, upper | levels);
    showBench();
}

void TCardPlace::showBench()
{
    showView(CardView::read(m_deviceIndex));
}

void TCardPlace::showView(const CardView &view)
{
    // An unchanged snapshot costs nothing; the first one always gets through.
    if (m_shownOnce && view == m_shown)
        return;
    const bool first = !m_shownOnce;
    // The old view is kept before it is overwritten, so that a change of attachment can still be
    // detected.
    const CardView before = m_shown;
    m_shown = view;
    m_shownOnce = true;

    if (first || view.attached != before.attached) {
        m_plug->setChecked(view.attached);
        m_outside->setEnabled(view.attached);
        m_stuck->setEnabled(view.attached);
        m_field->setEnabled(view.attached);
        if (!view.attached) {
            // On unplugging, the meter forgets its samples, so that a card plugged in later starts
            // its rate afresh.
            m_rateMeter.clear();
            m_rate->clear();
        }
    }
    const QString holder = holderText(view);
    if (holder != m_holder->text())
        m_holder->setText(holder);

    // Bit p of mask makes port p an output; outputLines turns that into the lines those ports
    // cover.
    const uint32_t outputs = karvex::outputLines(view.mask);
    for (int port = 0; port < karvex::kPortsPerCard; ++port) {
        const bool output = view.mask & (1u << port);
        const QString mark = directionText(port, view.attached, output);
        QLabel *label = m_direction[std::size_t(port)];
        if (label->text() != mark)
            label->setText(mark);
        // portByte takes this port's part of the latch for its LED row.
        showDriven(port, view.attached && output, karvex::portByte(view.latch, port));
    }
    // The outside world cannot drive a line the card drives.
    m_outside->setSwitchable(~outputs & karvex::kAllLines);
    m_outside->setLines(view.inputs);
    m_stuck->setLines(view.stuck);
    // The field shows these levels only while no one is typing in it.
    m_field->showLevels(view.inputs);
}

// Only an output port has LEDs: an input port drives nothing, and a dark LED there would read as
// a line driven low.
void TCardPlace::showDriven(int port, bool driving, uint32_t value)
{
    // LED values change only on a driving port, and only when they differ.
    TLed *leds = m_driven[std::size_t(port)];
    if (driving && value != leds->LEDHexValue())
        leds->setLEDHexValue(value);
    // driving equal to isHidden means the LEDs show the wrong state, so the visibility of both
    // widgets is swapped only then.
    if (driving == leds->isHidden()) {
        leds->setVisible(driving);
        m_undriven[std::size_t(port)]->setVisible(!driving);
    }
}

void TCardPlace::sampleWrites(qint64 nowMs, bool showRate)
{
    // Nothing is sampled without a card, so the rate cleared on unplugging stays empty.
    if (!m_shown.attached)
        return;
    // Every refresh feeds the meter; only the text waits for showRate, every RateShowMs.
    m_rateMeter.sample(nowMs, m_shown.writes);
    if (!showRate)
        return;
    const QString text = rateText(m_rateMeter.perSecond());
    if (text != m_rate->text())
        m_rate->setText(text);
}
