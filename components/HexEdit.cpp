#include <karvex/HexEdit.h>

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QtMath>
#include <cstdint>
#include <limits>

namespace {

// The digits in the order of their values.
constexpr QStringView digitTable = u"0123456789ABCDEF";

constexpr char32_t asciiUpper(char32_t c)
{
    return (c >= U'a' && c <= U'z') ? c - (U'a' - U'A') : c;
}

// The sum cannot exceed 0xFFFFFFFF (eight digits of at most 15), so the conversion to 64 bits is
// exact; the low 32 bits then become the signed result without relying on an overflowing cast.
qint32 lowWord(double sum)
{
    const auto whole = static_cast<std::int64_t>(sum);
    return static_cast<qint32>(static_cast<std::uint32_t>(whole));
}

constexpr std::size_t tailLength = THexEdit::HexWeights.size();

// `tail` holds the last n (at most nine) characters of a text, left to right. Whatever stands
// further left has no weight, so it is never looked at.
qint32 parseTail(const char32_t *tail, std::size_t n)
{
    double sum = 0.0;
    const std::size_t first = tailLength - n;
    for (std::size_t j = 0; j < n; ++j)
        sum += THexEdit::HexDigitValue(asciiUpper(tail[j])) * THexEdit::HexWeights[first + j];
    return lowWord(sum);
}

bool isReturnKey(const QKeyEvent &event)
{
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

// The main Return key pressed once: not the keypad Enter, not an auto-repeat, not with Alt.
bool isCommitKey(const QKeyEvent &event)
{
    return event.key() == Qt::Key_Return && !event.isAutoRepeat() &&
           !(event.modifiers() & (Qt::AltModifier | Qt::KeypadModifier));
}

// The characters a key types, control characters included; empty for keys that type nothing
// (arrows, Home, Insert, Delete, function keys), which the line edit handles itself.
QString typedCharacters(const QKeyEvent &event)
{
    // Some platforms give Delete the text "\x7f", but it is an editing key, not a character.
    if (event.key() == Qt::Key_Delete)
        return {};
    QString text = event.text();
    // Held Ctrl or Alt turns a key into a control character whatever text the platform reports
    // (some give "\x16" for Ctrl+V, others "v"), so clipboard and undo keys do nothing here.
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        for (QChar &c : text)
            c = c.unicode() < 0x80 ? QChar(char16_t(c.unicode() & 0x1F)) : QChar();
        if (event.key() == Qt::Key_Backspace)
            text = QString(QChar(char16_t(0x7F)));
    }
    return text;
}

// What an edit control inserts; other control characters than backspace do nothing in it.
bool isPrintable(QChar c)
{
    return c.unicode() >= 0x20 && c.unicode() != 0x7F;
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

} // namespace

THexEdit::THexEdit(QWidget *owner) : QLineEdit(owner), m_aboutText(QStringLiteral("1.0.1.1"))
{
    // QLineEdit's own limit would cut assigned and committed texts; the field keeps its limit
    // itself and applies it to typing only.
    QLineEdit::setMaxLength(std::numeric_limits<int>::max());
}

void THexEdit::setNumRETURN(bool trigger)
{
    m_trigger = trigger;
    if (trigger) {
        CommitText();
        m_trigger = false;
    }
}

void THexEdit::CommitText()
{
    m_number = ParseHexText(text());
    setText(FormatHexValue(m_number, m_maxLength));
}

int THexEdit::HexDigitValue(char32_t c)
{
    for (int i = 0; i < int(digitTable.size()); ++i) {
        if (char32_t(digitTable[i].unicode()) >= c)
            return i;
    }
    return 0;
}

qint32 THexEdit::ParseHexBytes(QByteArrayView bytes)
{
    const std::size_t size = std::size_t(bytes.size());
    const std::size_t n = size < tailLength ? size : tailLength;
    char32_t tail[tailLength] = {};
    for (std::size_t j = 0; j < n; ++j)
        tail[j] = static_cast<unsigned char>(bytes[qsizetype(size - n + j)]);
    return parseTail(tail, n);
}

qint32 THexEdit::ParseHexText(const QString &text)
{
    // Walk back over whole characters so a surrogate pair takes one position, as it does on
    // screen; characters beyond Latin-1 are above 'F' and so count 0.
    char32_t tail[tailLength] = {};
    std::size_t n = 0;
    qsizetype i = text.size();
    while (i > 0 && n < tailLength) {
        const QChar low = text.at(i - 1);
        if (low.isLowSurrogate() && i >= 2 && text.at(i - 2).isHighSurrogate()) {
            tail[tailLength - 1 - n] = QChar::surrogateToUcs4(text.at(i - 2), low);
            i -= 2;
        } else {
            tail[tailLength - 1 - n] = low.unicode();
            i -= 1;
        }
        ++n;
    }
    return parseTail(tail + (tailLength - n), n);
}

QString THexEdit::FormatHexValue(qint32 value, int digits)
{
    QString hex = QString::number(static_cast<quint32>(value), 16).toUpper();
    if (digits <= 32 && hex.size() < digits)
        hex.prepend(QString(digits - hex.size(), u'0'));
    return hex;
}

QRect THexEdit::textRect() const
{
    // The edit control's own inner margin; Qt does not publish it.
    constexpr int lineMargin = 2;
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    return contents.marginsRemoved(textMargins()).adjusted(lineMargin, 0, -lineMargin, 0);
}

int THexEdit::widthToShowDigits(int digits) const
{
    const QFontMetricsF metrics(font());
    qreal widest = 0;
    for (QChar digit : digitTable)
        widest = qMax(widest, metrics.horizontalAdvance(digit));
    // The edit control starts to scroll once the text and one pixel more no longer fit.
    const int needed = qCeil(digits * widest) + 1;
    return width() - textRect().width() + needed;
}

void THexEdit::KeyDown(int &key, Qt::KeyboardModifiers shift)
{
    Q_UNUSED(shift);
    // The keypad decimal point arrives as Period or Comma (by keyboard layout) with the keypad
    // modifier; the main comma and full-stop keys come without it.
    if (key == Qt::Key_Period || key == Qt::Key_Comma)
        key = 0;
}

void THexEdit::KeyPress(QChar &key)
{
    if (key != u'\b' && !isHexDigit(key))
        key = QChar();
}

void THexEdit::keyPressEvent(QKeyEvent *event)
{
    if (isCommitKey(*event))
        CommitText();

    int key = event->key();
    KeyDown(key, event->modifiers());
    if (key == 0) {
        event->accept();
        return;
    }

    const QString typed = typedCharacters(*event);
    if (typed.isEmpty()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    for (QChar c : typed) {
        KeyPress(c);
        if (!c.isNull())
            typeCharacter(c);
    }
    // Return and Escape go on to the window, as from a plain line edit, so that a dialog's
    // default and cancel buttons keep working.
    if (isReturnKey(*event) || event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}

void THexEdit::focusOutEvent(QFocusEvent *event)
{
    // A context menu or another popup takes the keyboard only for a moment and hands it back;
    // committing then would rewrite the text under a paste the user is about to make.
    if (event->reason() != Qt::PopupFocusReason)
        CommitText();
    QLineEdit::focusOutEvent(event);
}

// Characters composed through an input method are typed too, so they pass the same filter and
// limit as key presses.
void THexEdit::inputMethodEvent(QInputMethodEvent *event)
{
    const QString offered = event->commitString();
    QString typed;
    for (QChar c : offered) {
        KeyPress(c);
        if (isPrintable(c))
            typed += c;
    }
    typed.truncate(typingRoom());
    if (typed == offered) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    QInputMethodEvent filtered(event->preeditString(), event->attributes());
    filtered.setCommitString(typed, event->replacementStart(), event->replacementLength());
    QLineEdit::inputMethodEvent(&filtered);
    event->setAccepted(filtered.isAccepted());
}

// Typing replaces the selection, so the selected characters make room.
qsizetype THexEdit::typingRoom() const
{
    if (m_maxLength <= 0)
        return std::numeric_limits<qsizetype>::max();
    return qMax<qsizetype>(0, m_maxLength - (text().size() - selectedText().size()));
}

// What the edit control does with one character that got through: backspace deletes, a
// printable character is inserted while there is room, other control characters do nothing.
void THexEdit::typeCharacter(QChar c)
{
    if (isReadOnly())
        return;
    if (c == u'\b') {
        backspace();
        return;
    }
    if (isPrintable(c) && typingRoom() > 0)
        insert(QString(c));
}
