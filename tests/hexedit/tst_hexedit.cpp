/*
 * Tests THexEdit, a line edit holding a 32-bit hex value. Its static helpers turn text or bytes
 * into an int and an int back into padded upper-case text, and a commit joins them. A commit can
 * come from setNumRETURN(true), CommitText, an unmodified, Shift or Ctrl Return, or losing focus.
 * It reads the last eight characters, stores Hexvalue, and replaces the text with the value padded
 * to maxLength digits. The tests also cover which typed, pasted and input-method text is taken, a
 * randomized check against an independent model, and pixel checks that widthToShowDigits leaves
 * room for the digits. Several tests prime the shared clipboard with "12" first, so an unwanted
 * paste or copy shows up.
 */
#include "Pixels.h"
#include <karvex/HexEdit.h>
#include <karvex/StoredValues.h>
#include <karvex/WindowFonts.h>

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaProperty>
#include <QRandomGenerator>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <memory>

using namespace karvex;

namespace {

// A character that is one position on screen but two UTF-16 units.
const QString smiley = QString::fromUcs4(U"\U0001F600", 1);

// The rules again, written another way: the last eight characters as integer digits.
quint32 modelValue(const std::u32string &chars)
{
    quint32 value = 0;
    // A 32-bit value holds eight hex digits, so only the last eight characters can matter: for
    // "123456789", start is 1 and "23456789" is read.
    const std::size_t start = chars.size() > 8 ? chars.size() - 8 : 0;
    for (std::size_t i = start; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        quint32 digit = 0;
        // Lower-case a–f count as digits here, as in the ParseHexText rows. ':' to '@', the codes
        // between '9' and 'A', count 10. Anything else counts 0 but still takes a position.
        if (c >= U'0' && c <= U'9')
            digit = c - U'0';
        else if (c >= U'A' && c <= U'F')
            digit = c - U'A' + 10;
        else if (c >= U'a' && c <= U'f')
            digit = c - U'a' + 10;
        else if (c >= U':' && c <= U'@')
            digit = 10;
        // Each character shifts the value one hex digit left: "1:" gives 1<<4 | 10 = 26.
        value = value << 4 | digit;
    }
    return value;
}

QString modelText(quint32 value, int digits)
{
    // Padding applies only for widths 1 to 32, so width 0, -1 or 33 print unpadded. A value wider
    // than the width is never cut: 0x23456789 at 6 digits stays eight digits.
    if (digits > 0 && digits <= 32)
        return QString::asprintf("%0*X", digits, value);
    return QString::asprintf("%X", value);
}

QTestEventList typed(const QString &keys)
{
    QTestEventList events;
    events.addKeyClicks(keys);
    return events;
}

// The press and release are sent directly so the event text and auto-repeat flag can be set
// exactly as a window system would send them, which QTest's key helpers do not allow.
void sendKey(QWidget *target, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString &text,
             bool autoRepeat = false)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text, autoRepeat);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text, autoRepeat);
    QApplication::sendEvent(target, &release);
}

} // namespace

class TestHexEdit : public QObject
{
    Q_OBJECT

private slots:
    void hexDigitValue_data();
    void hexDigitValue();
    void parse_data();
    void parse();
    void parseBytesAgreesWithLatin1Text();
    void format_data();
    void format();

    void newField();
    void publishedProperties();

    void commit_data();
    void commit();
    void numReturnFalseDoesNothing();
    void hexvalueStoresTheNumberOnly();
    void assignedTextIsNeverCut();
    void returnKey_data();
    void returnKey();
    void focusLossCommits();
    void popupDoesNotCommit();

    void typing_data();
    void typing();
    void keyTextsAsTheWindowSystemGivesThem();
    void pasteIsNeitherFilteredNorLimited();
    void inputMethodTextIsFiltered();

    void randomTextsCommitAsTheModelSays();

    void widthToShowDigits_data();
    void widthToShowDigits();
    void narrowFieldCutsTheFirstDigit();
};

// The rows sit on each boundary: '/' just below '0', ':' and '@' bracketing the codes that count
// 10, 'G' past 'F', and lower-case 'a', which counts 0 here even though ParseHexText takes it.
void TestHexEdit::hexDigitValue_data()
{
    QTest::addColumn<uint>("character");
    QTest::addColumn<int>("value");
    QTest::newRow("NUL") << 0u << 0;
    QTest::newRow("slash, just below 0") << uint('/') << 0;
    QTest::newRow("0") << uint('0') << 0;
    QTest::newRow("9") << uint('9') << 9;
    QTest::newRow("colon, just above 9") << uint(':') << 10;
    QTest::newRow("at sign, just below A") << uint('@') << 10;
    QTest::newRow("A") << uint('A') << 10;
    QTest::newRow("F") << uint('F') << 15;
    QTest::newRow("G") << uint('G') << 0;
    QTest::newRow("lower-case a is above F") << uint('a') << 0;
    QTest::newRow("byte 255") << 255u << 0;
    QTest::newRow("beyond Latin-1") << 0x1F600u << 0;
}

void TestHexEdit::hexDigitValue()
{
    QFETCH(uint, character);
    QFETCH(int, value);
    QCOMPARE(THexEdit::HexDigitValue(char32_t(character)), value);
}

void TestHexEdit::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    // The result is an int, so eight digits keep the bit pattern: "FFFFFFFF" is -1 and "80000000"
    // is the lowest int.
    QTest::newRow("ff") << "ff" << 255;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("eight F keep the pattern") << "FFFFFFFF" << -1;
    QTest::newRow("8 then seven zeros") << "80000000" << std::numeric_limits<int>::min();
    QTest::newRow("largest positive") << "7fffffff" << std::numeric_limits<int>::max();
    QTest::newRow("mixed case") << "aBcDeF" << 0xABCDEF;
    QTest::newRow("1G: G counts 0") << "1G" << 16;
    QTest::newRow("1g: only a to f become digits") << "1g" << 16;
    QTest::newRow("1 colon: colon counts 10") << "1:" << 26;
    // Each of the seven characters counts 10, giving seven A digits.
    QTest::newRow("the seven bytes 58 to 64") << ":;<=>?@" << 0xAAAAAAA;
    // '1', space and control character read as 1, 0, 0, giving 0x100.
    QTest::newRow("space and control characters count 0") << "1 \x01" << 0x100;
    QTest::newRow("Latin-1 letter counts 0") << QString("1") + QChar(0xE4) << 16;
    QTest::newRow("letter beyond Latin-1 counts 0") << QString("1") + QChar(0x3A9) << 16;
    // The smiley is two UTF-16 units but one position, so the text is eight positions reading 1
    // then seven zeros.
    QTest::newRow("surrogate pair is one position") << "1" + smiley + "000000" << 0x10000000;
    QTest::newRow("nine characters read as their last eight") << "123456789" << 0x23456789;
    QTest::newRow("tenth from the right counts nothing") << "F123456789" << 0x23456789;
    // Any amount of leading text is dropped; only the final "00000001" decides the value.
    QTest::newRow("long text") << QString(100000, u'F') + "00000001" << 1;
    QTest::newRow("long text of F") << QString(100001, u'F') << -1;
}

void TestHexEdit::parse()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(THexEdit::ParseHexText(text), value);
}

void TestHexEdit::parseBytesAgreesWithLatin1Text()
{
    // Every byte 0 to 255 sits between '1' and '2', and the byte parser must agree with the text
    // parser reading the same Latin-1 character.
    for (int byte = 0; byte < 256; ++byte) {
        const char bytes[] = {'1', char(byte), '2'};
        const QString text = QString("1") + QChar(byte) + "2";
        QCOMPARE(THexEdit::ParseHexBytes(QByteArrayView(bytes, 3)), THexEdit::ParseHexText(text));
    }
    // A megabyte of 0xff bytes in front of "0000abcd" must not affect the result, which comes from
    // the last eight bytes only.
    const QByteArray longBytes = QByteArray(1 << 20, '\xff') + "0000abcd";
    QCOMPARE(THexEdit::ParseHexBytes(longBytes), 0xABCD);
}

void TestHexEdit::format_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("text");
    // Negative values print as their 32-bit pattern. The digit count pads but never truncates, and
    // outside 1 to 32 it does not pad at all.
    QTest::newRow("255 to 6") << 255 << 6 << "0000FF";
    QTest::newRow("-1 to 8") << -1 << 8 << "FFFFFFFF";
    QTest::newRow("lowest to 8") << std::numeric_limits<int>::min() << 8 << "80000000";
    QTest::newRow("0 to 6") << 0 << 6 << "000000";
    QTest::newRow("0 to 8") << 0 << 8 << "00000000";
    QTest::newRow("0 to 0 is one digit") << 0 << 0 << "0";
    QTest::newRow("never cut") << 0x23456789 << 6 << "23456789";
    QTest::newRow("-1 to 4 never cut") << -1 << 4 << "FFFFFFFF";
    QTest::newRow("fill up to 32") << 0xAB << 32 << QString(30, u'0') + "AB";
    QTest::newRow("above 32 no fill") << 0xAB << 33 << "AB";
    QTest::newRow("negative no fill") << 0xAB << -1 << "AB";
}

void TestHexEdit::format()
{
    QFETCH(int, value);
    QFETCH(int, digits);
    QFETCH(QString, text);
    QCOMPARE(THexEdit::FormatHexValue(value, digits), text);
}

void TestHexEdit::newField()
{
    QWidget owner;
    auto *edit = new THexEdit(&owner);
    QCOMPARE(edit->parent(), &owner);
    // A new field starts with a limit of eight digits, empty text, value 0 and the commit trigger
    // off.
    QCOMPARE(edit->MaxLength(), 8);
    QCOMPARE(edit->About(), QString("1.0.1.1"));
    QCOMPARE(edit->text(), QString());
    QCOMPARE(edit->Hexvalue(), 0);
    QCOMPARE(edit->NumRETURN(), false);
}

void TestHexEdit::publishedProperties()
{
    THexEdit edit(nullptr);
    const QMetaObject *meta = edit.metaObject();
    struct Expected
    {
        const char *name;
        bool stored;
        bool writable;
    };
    const Expected expected[] = {{"maxlength", true, true},
                                 {"About", false, false},
                                 {"NumRETURN", true, true},
                                 {"Hexvalue", true, true}};
    // Counting from propertyOffset skips the base classes' properties, so exactly these four must
    // be declared by THexEdit itself, in this order.
    QCOMPARE(meta->propertyCount() - meta->propertyOffset(), 4);
    for (int i = 0; i < 4; ++i) {
        const QMetaProperty property = meta->property(meta->propertyOffset() + i);
        QCOMPARE(property.name(), expected[i].name);
        QCOMPARE(property.isStored(), expected[i].stored);
        QCOMPARE(property.isWritable(), expected[i].writable);
    }

    QVERIFY(edit.setProperty("maxlength", 6));
    QCOMPARE(edit.MaxLength(), 6);
    // With a limit of 6 the maxlength property is expected to count as stored, and with 0 as not
    // stored.
    QVERIFY(isPropertyStored(&edit, "maxlength"));
    edit.setMaxLength(0);
    QVERIFY(!isPropertyStored(&edit, "maxlength"));
    // About is read-only, so writing it fails and the text it reports stays the same.
    QVERIFY(!edit.setProperty("About", "2"));
    QCOMPARE(edit.property("About").toString(), QString("1.0.1.1"));
}

void TestHexEdit::commit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("value");
    // The shown text is the value padded to maxLength digits: "1G" with 6 reads 1 then 0, giving
    // 0x10 and "000010". Nine digits with 6 keep their last eight, unpadded and uncut.
    QTest::newRow("ff with 6") << "ff" << 6 << "0000FF" << 255;
    QTest::newRow("eight F with 8 unchanged") << "FFFFFFFF" << 8 << "FFFFFFFF" << -1;
    QTest::newRow("80000000") << "80000000" << 8 << "80000000" << std::numeric_limits<int>::min();
    QTest::newRow("empty with 6") << "" << 6 << "000000" << 0;
    QTest::newRow("empty with 8") << "" << 8 << "00000000" << 0;
    QTest::newRow("empty with 0") << "" << 0 << "0" << 0;
    QTest::newRow("1G with 6") << "1G" << 6 << "000010" << 16;
    QTest::newRow("1 colon with 6") << "1:" << 6 << "00001A" << 26;
    QTest::newRow("nine digits with 6 shown whole") << "123456789" << 6 << "23456789" << 0x23456789;
    // 70000 sevens and a 1 read only their last eight characters, "77777771".
    QTest::newRow("long text with 6")
        << QString(70000, u'7') + "1" << 6 << "77777771" << 0x77777771;
}

// NumRETURN is the trigger a program uses; it commits exactly as the keyboard triggers do.
void TestHexEdit::commit()
{
    QFETCH(QString, text);
    QFETCH(int, maxLength);
    QFETCH(QString, shown);
    QFETCH(int, value);

    // The limit is set before the text, so the commit pads to that row's width.
    THexEdit edit(nullptr);
    edit.setMaxLength(maxLength);
    edit.setText(text);
    edit.setNumRETURN(true);
    QCOMPARE(edit.text(), shown);
    QCOMPARE(edit.Hexvalue(), value);
    // The trigger reads false straight after being set, both through the getter and the property,
    // so each true is a single commit.
    QCOMPARE(edit.NumRETURN(), false);
    QCOMPARE(edit.property("NumRETURN").toBool(), false);

    // A second commit of the formatted text is stable.
    QVERIFY(edit.setProperty("NumRETURN", true));
    QCOMPARE(edit.text(), shown);
    QCOMPARE(edit.Hexvalue(), value);
}

void TestHexEdit::numReturnFalseDoesNothing()
{
    // The text and the stored value are set separately to check that setting false touches
    // neither.
    THexEdit edit(nullptr);
    edit.setText("ff");
    edit.setHexvalue(7);
    edit.setNumRETURN(false);
    QCOMPARE(edit.text(), QString("ff"));
    QCOMPARE(edit.Hexvalue(), 7);
}

void TestHexEdit::hexvalueStoresTheNumberOnly()
{
    THexEdit edit(nullptr);
    edit.setMaxLength(6);
    edit.setText("12");
    // Writing Hexvalue stores the number without reformatting the text, and the next commit
    // replaces the number with the one read from the text.
    QVERIFY(edit.setProperty("Hexvalue", 255));
    QCOMPARE(edit.text(), QString("12"));
    QCOMPARE(edit.Hexvalue(), 255);
    edit.CommitText();
    QCOMPARE(edit.Hexvalue(), 0x12);
    QCOMPARE(edit.text(), QString("000012"));
}

// QLineEdit cuts assigned text to its own maxLength (32767 unless set); the field must not.
void TestHexEdit::assignedTextIsNeverCut()
{
    THexEdit edit(nullptr);
    edit.setMaxLength(6);
    // "123456789" is longer than the limit of 6 yet stays whole, and lowering the limit to 2 does
    // not cut it either.
    edit.setText("123456789");
    QCOMPARE(edit.text(), QString("123456789"));
    edit.setMaxLength(2);
    QCOMPARE(edit.text(), QString("123456789"));

    const QString longText = QString(40000, u'x') + "abc";
    edit.setText(longText);
    QCOMPARE(edit.text(), longText);
    // The 40000 x characters count 0 and drop out, so "xxxxxabc" gives 0xABC. A limit of 2 does
    // not cut the three digits.
    edit.CommitText();
    QCOMPARE(edit.text(), QString("ABC"));
}

void TestHexEdit::returnKey_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("value");
    const QString committed = QStringLiteral("0000FF");
    const QString kept = QStringLiteral("ff");
    // Return alone, with Shift or with Ctrl commits, giving "0000FF" and 255. An auto-repeated
    // Return, Alt+Return and anything from the keypad leave "ff" and the value 0.
    QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers() << false << committed
                            << 255;
    QTest::newRow("Shift+Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                  << false << committed << 255;
    QTest::newRow("Ctrl+Return") << int(Qt::Key_Return)
                                 << Qt::KeyboardModifiers(Qt::ControlModifier) << false << committed
                                 << 255;
    QTest::newRow("auto-repeated Return")
        << int(Qt::Key_Return) << Qt::KeyboardModifiers() << true << kept << 0;
    QTest::newRow("Alt+Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::AltModifier)
                                << false << kept << 0;
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                  << false << kept << 0;
    QTest::newRow("Return reported from the keypad")
        << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::KeypadModifier) << false << kept << 0;
}

void TestHexEdit::returnKey()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, autoRepeat);
    QFETCH(QString, shown);
    QFETCH(int, value);

    THexEdit edit(nullptr);
    edit.setMaxLength(6);
    edit.setText("ff");
    // Every row sends "\r" as the text, so only the key code, modifiers and repeat flag decide
    // whether a commit happens.
    sendKey(&edit, Qt::Key(key), modifiers, "\r", autoRepeat);
    QCOMPARE(edit.text(), shown);
    QCOMPARE(edit.Hexvalue(), value);
}

void TestHexEdit::focusLossCommits()
{
    // A real shown and active window is needed so that setFocus actually moves keyboard focus and
    // the field gets its focus-out.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *edit = new THexEdit(&window);
    auto *other = new QLineEdit(&window);
    layout->addWidget(edit);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    edit->setMaxLength(6);
    edit->setFocus();
    QVERIFY(edit->hasFocus());
    QTest::keyClicks(edit, "ff");
    QCOMPARE(edit->text(), QString("ff"));
    // Moving focus to the other edit commits the typed "ff" at a width of 6.
    other->setFocus();
    QCOMPARE(edit->text(), QString("0000FF"));
    QCOMPARE(edit->Hexvalue(), 255);
}

// Opening a context menu moves the keyboard away for a moment only.
void TestHexEdit::popupDoesNotCommit()
{
    THexEdit edit(nullptr);
    edit.setText("ff");
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    QApplication::sendEvent(&edit, &popup);
    QCOMPARE(edit.text(), QString("ff"));
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(&edit, &away);
    // Focus lost for any reason other than a popup commits, here at the default eight digits.
    QCOMPARE(edit.text(), QString("000000FF"));
}

void TestHexEdit::typing_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QTestEventList>("keys");
    QTest::addColumn<QString>("after");

    QTest::newRow("hex digits of both cases") << "" << 8 << typed("09afAF") << "09afAF";
    // Letters past f, punctuation, ':' (which would count 10 if parsed) and space are all refused
    // when typed.
    QTest::newRow("other characters") << "" << 8 << typed("gG.,: z!") << "";

    QTestEventList keypad;
    keypad.addKeyClick(Qt::Key_5, Qt::KeypadModifier);
    keypad.addKeyClick(Qt::Key_Period, Qt::KeypadModifier);
    keypad.addKeyClick(Qt::Key_Comma, Qt::KeypadModifier);
    keypad.addKeyClick(Qt::Key_7, Qt::KeypadModifier);
    // Keypad digits are taken; the keypad's period and comma are refused.
    QTest::newRow("keypad digits in, decimal point out") << "" << 8 << keypad << "57";

    QTestEventList ctrl;
    for (Qt::Key key :
         {Qt::Key_A, Qt::Key_X, Qt::Key_C, Qt::Key_V, Qt::Key_Z, Qt::Key_Backspace, Qt::Key_1})
        ctrl.addKeyClick(key, Qt::ControlModifier);
    ctrl.addKeyClick(Qt::Key_2, Qt::AltModifier);
    ctrl.addKeyClicks("1");
    // None of the Ctrl shortcuts nor Alt+2 act. With "12" on the clipboard, a paste would show,
    // and an unused Ctrl+A leaves the cursor at the end for the final "1".
    QTest::newRow("Ctrl and Alt combinations do nothing") << "ab" << 8 << ctrl << "ab1";

    QTestEventList backspace;
    backspace.addKeyClick(Qt::Key_Backspace);
    QTest::newRow("backspace deletes") << "abc" << 8 << backspace << "ab";

    QTestEventList editing;
    editing.addKeyClick(Qt::Key_Home);
    editing.addKeyClick(Qt::Key_Delete);
    editing.addKeyClick(Qt::Key_End);
    editing.addKeyClick(Qt::Key_Left);
    editing.addKeyClicks("1");
    // Home, then Delete removes 'a' to leave "bc". End then Left places the cursor between b and
    // c, where "1" goes.
    QTest::newRow("navigation and Delete keep working") << "abc" << 8 << editing << "b1c";

    QTest::newRow("limit stops typing") << "" << 6 << typed("123456789") << "123456";
    QTest::newRow("0 means no limit")
        << "" << 0 << typed("0123456789ABCDEF0") << "0123456789ABCDEF0";

    QTestEventList replace;
    replace.addKeyClick(Qt::Key_Left, Qt::ShiftModifier);
    replace.addKeyClicks("12");
    // Shift+Left selects 'c'. "1" replaces it within the limit of 3, and "2" is refused at the
    // limit.
    QTest::newRow("typing over a selection at the limit") << "abc" << 3 << replace << "ab1";

    QTestEventList overLimit;
    overLimit.addKeyClicks("1");
    overLimit.addKeyClick(Qt::Key_Backspace);
    // Text set past the limit refuses the typed "1", but Backspace still deletes.
    QTest::newRow("assigned text past the limit: backspace only")
        << "abcd" << 3 << overLimit << "abc";
}

void TestHexEdit::typing()
{
    QFETCH(QString, before);
    QFETCH(int, maxLength);
    QFETCH(QTestEventList, keys);
    QFETCH(QString, after);

    // Priming the clipboard lets the later check catch a copy or cut, and any paste would show in
    // the text.
    QApplication::clipboard()->setText("12");
    THexEdit edit(nullptr);
    edit.setMaxLength(maxLength);
    edit.setText(before);
    keys.simulate(&edit);
    QCOMPARE(edit.text(), after);
    QCOMPARE(QApplication::clipboard()->text(), QString("12"));
    // Typing alone never commits, so the value stays 0 in every row.
    QCOMPARE(edit.Hexvalue(), 0);
}

// The test library types "v" for Ctrl+V and nothing for Delete; a window system types the
// control characters.
void TestHexEdit::keyTextsAsTheWindowSystemGivesThem()
{
    QApplication::clipboard()->setText("12");
    THexEdit edit(nullptr);
    edit.setText("abc");
    edit.home(false);
    // The cursor is at the start, so Delete removes 'a'. Ctrl+V, Ctrl+Backspace and Escape with
    // their control-character texts must change nothing, leaving "bc".
    sendKey(&edit, Qt::Key_Delete, Qt::NoModifier, "\x7f");
    sendKey(&edit, Qt::Key_V, Qt::ControlModifier, "\x16");
    sendKey(&edit, Qt::Key_Backspace, Qt::ControlModifier, "\x7f");
    sendKey(&edit, Qt::Key_Escape, Qt::NoModifier, "\x1b");
    QCOMPARE(edit.text(), QString("bc"));
}

void TestHexEdit::pasteIsNeitherFilteredNorLimited()
{
    QApplication::clipboard()->setText("1G:z");
    THexEdit edit(nullptr);
    edit.setMaxLength(2);
    // A paste keeps non-hex characters and ignores the limit of 2. This holds for Shift+Insert and
    // for the context menu's Paste action.
    QTest::keyClick(&edit, Qt::Key_Insert, Qt::ShiftModifier);
    QCOMPARE(edit.text(), QString("1G:z"));

    edit.clear();
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    const QList<QAction *> actions = menu->actions();
    // The Paste action is found by its menu text, whose "&" marks the shortcut letter.
    const auto paste = std::find_if(actions.begin(), actions.end(), [](const QAction *action) {
        return action->text().startsWith("&Paste");
    });
    QVERIFY(paste != actions.end());
    (*paste)->trigger();
    QCOMPARE(edit.text(), QString("1G:z"));

    edit.CommitText();
    // "1G:z" reads 1, 0, 10, 0, giving 0x10A0. The limit of 2 pads nothing and cuts nothing.
    QCOMPARE(edit.Hexvalue(), 0x10A0);
    QCOMPARE(edit.text(), QString("10A0"));

    edit.selectAll();
    // Ctrl+Insert copies the committed text to the clipboard.
    QTest::keyClick(&edit, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QString("10A0"));
}

void TestHexEdit::inputMethodTextIsFiltered()
{
    THexEdit edit(nullptr);
    edit.setMaxLength(4);
    QInputMethodEvent composed;
    // A composed string is filtered like typing and stops at the limit. The hex digits 1, 2, F, a
    // and 7 remain after filtering, and a limit of 4 keeps "12Fa".
    composed.setCommitString("1g:2F.a7");
    QApplication::sendEvent(&edit, &composed);
    QCOMPARE(edit.text(), QString("12Fa"));
}

// Arbitrary texts of any length, committed through the field at every kind of width.
void TestHexEdit::randomTextsCommitAsTheModelSays()
{
    // A fixed seed makes every run draw the same texts, and the failure message repeats the seed
    // and round.
    const quint32 seed = 20261217;
    QRandomGenerator random(seed);
    const std::u32string likely = U"0123456789abcdefABCDEF:;<=>?@gGz /";
    // Letters and symbols beyond Latin-1, one of them outside the 16-bit range.
    const std::u32string beyondLatin1 = U"\u0100\u03A9\u0436\u20AC\u3042\uFF10\U0001F600";
    // The widths cover no padding (0, -1, 33), padding up to and past eight digits (6, 8, 9), and
    // the largest padded width (32).
    const int widths[] = {0, 1, 6, 8, 9, 32, 33, -1};
    THexEdit edit(nullptr);

    for (int round = 0; round < 4000; ++round) {
        // About 3 rounds in 100 use a long text of up to 2999 characters; the rest use 0 to 13
        // characters.
        const int length = random.bounded(100) < 3 ? random.bounded(3000) : random.bounded(0, 14);
        std::u32string chars;
        for (int i = 0; i < length; ++i) {
            // Half the characters come from the likely set, four in ten are any Latin-1 code
            // including controls, and one in ten lies beyond Latin-1.
            const int kind = random.bounded(10);
            if (kind < 5)
                chars += likely[random.bounded(int(likely.size()))];
            else if (kind < 9)
                chars += char32_t(random.bounded(256));
            else
                chars += beyondLatin1[random.bounded(int(beyondLatin1.size()))];
        }
        const QString text = QString::fromUcs4(chars.data(), qsizetype(chars.size()));
        const int width = widths[random.bounded(int(std::size(widths)))];
        const quint32 expected = modelValue(chars);
        const auto describe = [&] {
            QStringList codes;
            for (char32_t c : chars)
                codes << QString::number(uint(c), 16);
            return QString("round %1 (seed %2), width %3, text [%4]: shows \"%5\", value %6")
                .arg(round)
                .arg(seed)
                .arg(width)
                .arg(codes.join(' '))
                .arg(edit.text().left(40))
                .arg(edit.Hexvalue())
                .toUtf8();
        };

        edit.setMaxLength(width);
        edit.setText(text);
        // Assigned text must come back unchanged at every width before the commit is checked.
        if (edit.text() != text)
            QFAIL(describe().constData());
        edit.setNumRETURN(true);
        // The model's unsigned value is reinterpreted as qint32 to match the signed Hexvalue.
        if (edit.Hexvalue() != qint32(expected) || edit.text() != modelText(expected, width))
            QFAIL(describe().constData());

        // The byte parser is checked only when every character fits in Latin-1, since toLatin1
        // cannot carry the others.
        const bool latin1 =
            std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c < 256; });
        if (latin1 && THexEdit::ParseHexBytes(text.toLatin1()) != qint32(expected))
            QFAIL(describe().constData());
    }
}

// Sized by the measure, a field shows that many digits whole at any font, the widest letters and
// the figures alike: all of the text's ink is painted.
void TestHexEdit::widthToShowDigits_data()
{
    QTest::addColumn<int>("pixels");
    QTest::addColumn<QString>("text");
    // The pixel value is the font size passed to windowFont. The rows mix wide letters with
    // figures, at large and small sizes.
    QTest::newRow("29 px, six D") << 29 << "DDDDDD";
    QTest::newRow("29 px, six 8") << 29 << "888888";
    QTest::newRow("29 px, DBDBDB") << 29 << "DBDBDB";
    QTest::newRow("29 px, eight digits") << 29 << "ABCDEF01";
    QTest::newRow("24 px, six D") << 24 << "DDDDDD";
    QTest::newRow("11 px, six D") << 11 << "DDDDDD";
    QTest::newRow("48 px, six C") << 48 << "CCCCCC";
}

void TestHexEdit::widthToShowDigits()
{
    QFETCH(int, pixels);
    QFETCH(QString, text);
    THexEdit field(nullptr);
    field.setFont(windowFont(QStringLiteral("Arial"), pixels, true));
    // A first narrow width fixes the height before the field is measured and resized to
    // widthToShowDigits.
    field.resize(10, pixels + 16);
    field.resize(field.widthToShowDigits(int(text.size())), field.height());
    field.setText(text);
    const qreal advance = QFontMetricsF(field.font()).horizontalAdvance(text);
    // The text area must be at least the rounded advance plus one pixel, and lie inside the
    // widget.
    QVERIFY(field.textRect().width() >= qRound(advance) + 1);
    QVERIFY(field.rect().contains(field.textRect()));
    // The ink found in the grabbed field must be as wide as pixels::inkOfText reports for the same
    // text and font, so no digit is clipped.
    const QRect ink = pixels::inkIn(field.grab().toImage(), field.textRect());
    QCOMPARE(ink.width(), pixels::inkOfText(text, field.font()).width());
}

// What the measure is for: Demo 1's place, 121 pixels for 29-pixel digits, scrolls the first
// digit partly out of sight.
void TestHexEdit::narrowFieldCutsTheFirstDigit()
{
    THexEdit field(nullptr);
    field.setFont(windowFont(QStringLiteral("Arial"), 29, true));
    field.resize(121, 42);
    field.setText(QStringLiteral("DBDBDB"));
    // Here 121 pixels is below the measured width for six digits.
    QVERIFY(field.widthToShowDigits(6) > 121);
    const QRect ink = pixels::inkIn(field.grab().toImage(), field.textRect());
    // The painted ink falls more than 5 pixels short of the full text's ink, so part of the text
    // is out of view.
    QVERIFY(ink.width() < pixels::inkOfText(field.text(), field.font()).width() - 5);
}

// A full QApplication is needed for widgets, focus and the clipboard.
QTEST_MAIN(TestHexEdit)
#include "tst_hexedit.moc"
