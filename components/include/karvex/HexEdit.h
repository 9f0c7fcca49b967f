// Single-line entry field for a hexadecimal number of up to eight digits. The keyboard lets only
// hex digits and backspace in; a commit turns the text into a signed 32-bit number and rewrites
// the text as upper-case digits filled with leading zeros to the field's length.
#pragma once

#include <QByteArrayView>
#include <QLineEdit>
#include <QRect>
#include <QString>
#include <array>

class QFocusEvent;
class QInputMethodEvent;
class QKeyEvent;

class THexEdit : public QLineEdit
{
    Q_OBJECT
    // maxlength is stored unless it is 0 (see isPropertyStored).
    Q_CLASSINFO("default:maxlength", "0")
    Q_PROPERTY(int maxlength READ MaxLength WRITE setMaxLength STORED true)
    Q_PROPERTY(QString About READ About STORED false)
    Q_PROPERTY(bool NumRETURN READ NumRETURN WRITE setNumRETURN STORED true)
    Q_PROPERTY(int Hexvalue READ Hexvalue WRITE setHexvalue STORED true)

public:
    explicit THexEdit(QWidget *owner = nullptr);

    // The number of characters the user can type (0 or less: no limit of the field's own) and
    // the digit count a commit fills up to. Unlike QLineEdit's own maxLength it never cuts a
    // text that is assigned or committed, and it does not limit pasting.
    int MaxLength() const { return m_maxLength; }
    void setMaxLength(int length) { m_maxLength = length; }

    QString About() const { return m_aboutText; }

    // Always false; writing true commits, so a program can write it before every read of
    // Hexvalue.
    bool NumRETURN() const { return m_trigger; }
    void setNumRETURN(bool trigger);

    // Writing stores the number only; the text stays until the next commit replaces the number.
    qint32 Hexvalue() const { return m_number; }
    void setHexvalue(qint32 value) { m_number = value; }

    // Reads the text into Hexvalue and rewrites it formatted to MaxLength digits.
    void CommitText();

    // Weight of each digit position: index 0 (the ninth character from the right) counts
    // nothing, index k counts 16 to the power 8 - k.
    static constexpr std::array<double, 9> HexWeights{
        0.0, 268435456.0, 16777216.0, 1048576.0, 65536.0, 4096.0, 256.0, 16.0, 1.0};

    // Position of the first character of "0123456789ABCDEF" that is not below c, or 0 when all
    // are below it: the usual digit values, 10 for the seven characters ':' to '@' and 0 for
    // everything below '0' or above 'F'.
    static int HexDigitValue(char32_t c);

    // The number a text stands for. Every character takes one digit position, valid or not;
    // only the last eight carry a weight, so nothing left of the ninth from the right is read.
    // The bytes are Latin-1 (or any 8-bit code); in a QString a character outside Latin-1 (a
    // surrogate pair included) is one position worth 0.
    static qint32 ParseHexBytes(QByteArrayView bytes);
    static qint32 ParseHexText(const QString &text);

    // Upper-case hex of the 32-bit pattern, filled with '0' on the left to `digits` when that is
    // at most 32; never cut.
    static QString FormatHexValue(qint32 value, int digits);

    // Where the field lays out its text, in its own coordinates: the edit control's contents less
    // its text margins and the two pixels it keeps free on either side. A text whose advance,
    // rounded, and one pixel more fit this width is shown whole; a longer one scrolls, and its
    // first characters are cut off.
    QRect textRect() const;
    // The width at which the field, at its font and style, shows `digits` of the widest hex digit
    // whole.
    int widthToShowDigits(int digits) const;

protected:
    // The two steps every key press goes through before the field sees it: KeyDown with the key
    // (set it to 0 to swallow the key), then KeyPress once for each character the key types
    // (set it to 0 and the field does not get it).
    virtual void KeyDown(int &key, Qt::KeyboardModifiers shift);
    virtual void KeyPress(QChar &key);

    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    qsizetype typingRoom() const;
    void typeCharacter(QChar c);

    QString m_aboutText;
    bool m_trigger = false;
    qint32 m_number = 0;
    int m_maxLength = 8;
};
