// Fuzz target: the hex field against a model of its own. Keys (with any text and modifiers), texts
// assigned or composed by an input method, caret and selection moves, focus losses, and writes of
// maxlength, Hexvalue and NumRETURN; after each, text, number, caret and selection must be what
// the model says. The parsing and formatting functions are checked against the model directly too.
//
// The model follows the field's documented rules and shares no code with it: a text is read by its
// last eight characters (a surrogate pair is one), digits 0-9 and A-F in either case count as
// usual, the seven characters ':' to '@' count 10, everything else 0; the number is written back in
// upper-case hex filled with zeros to maxlength (up to 32). Typing lets in hex digits and backspace
// only, and only while the text (less the selection) is shorter than maxlength. What the line edit
// itself does with keys the field hands on untouched (caret keys, Delete, its shortcuts) is not
// modelled: the model takes the field's state after them.
#include "FuzzInput.h"
#include <karvex/HexEdit.h>

#include <QApplication>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr const char *kTarget = "fuzz_hexedit";
constexpr int kMaxSteps = 64;
constexpr int kMaxTextUnits = 24;

void require(bool ok, const char *what)
{
    if (!ok)
        fuzzViolation(kTarget, what);
}

// Printable ASCII as it is, every other UTF-16 unit as \uXXXX.
std::string escaped(const QString &s)
{
    std::string out;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7F && u != u'\\') {
            out += char(u);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", unsigned(u));
            out += buffer;
        }
    }
    return out;
}

void requireText(const QString &field, const QString &model, const char *what)
{
    if (field == model)
        return;
    std::fprintf(stderr, "field: \"%s\"\nmodel: \"%s\"\n", escaped(field).c_str(),
                 escaped(model).c_str());
    fuzzViolation(kTarget, what);
}

// ---- the model's rules ------------------------------------------------------------------------

uint32_t digitValue(char32_t c)
{
    if (c >= U'0' && c <= U'9')
        return c - U'0';
    if (c >= U'A' && c <= U'F')
        return c - U'A' + 10;
    if (c >= U':' && c <= U'@')
        return 10;
    return 0;
}

char32_t asciiUpper(char32_t c)
{
    return c >= U'a' && c <= U'z' ? c - 32 : c;
}

// One position per character: a high surrogate followed by a low one is one character, any other
// UTF-16 unit is one by itself.
std::vector<char32_t> charactersOf(const QString &s)
{
    std::vector<char32_t> out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s.at(i).unicode();
        const bool pair = u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() &&
                          s.at(i + 1).unicode() >= 0xDC00 && s.at(i + 1).unicode() <= 0xDFFF;
        if (pair) {
            out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) +
                          (char32_t(s.at(i + 1).unicode()) - 0xDC00));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

qint32 valueOf(const std::vector<char32_t> &chars)
{
    uint32_t value = 0;
    const std::size_t first = chars.size() > 8 ? chars.size() - 8 : 0;
    for (std::size_t i = first; i < chars.size(); ++i)
        value = value << 4 | digitValue(asciiUpper(chars[i]));
    return qint32(value);
}

QString written(qint32 number, int digits)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    uint32_t v = uint32_t(number);
    QString s;
    do {
        s.prepend(QLatin1Char(hex[v & 0xF]));
        v >>= 4;
    } while (v != 0);
    while (digits <= 32 && s.size() < digits)
        s.prepend(u'0');
    return s;
}

bool isHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// The field as the model sees it.
struct Model
{
    QString text;
    qint32 number = 0;
    int maxLength = 8;
    bool readOnly = false;
    qsizetype cursor = 0;
    qsizetype selStart = -1; // -1: nothing selected
    qsizetype selLength = 0;

    void takeFrom(const THexEdit &f)
    {
        text = f.text();
        cursor = f.cursorPosition();
        selStart = f.hasSelectedText() ? f.selectionStart() : -1;
        selLength = f.hasSelectedText() ? f.selectionLength() : 0;
    }
    void setText(const QString &s)
    {
        text = s;
        cursor = s.size();
        selStart = -1;
        selLength = 0;
    }
    void commit()
    {
        number = valueOf(charactersOf(text));
        setText(written(number, maxLength));
    }
    void removeSelection()
    {
        if (selStart < 0)
            return;
        text.remove(selStart, selLength);
        cursor = selStart;
        selStart = -1;
        selLength = 0;
    }
    qsizetype room() const
    {
        if (maxLength <= 0)
            return std::numeric_limits<qsizetype>::max();
        return std::max<qsizetype>(0, maxLength - (text.size() - selLength));
    }
    void backspace()
    {
        if (selStart >= 0) {
            removeSelection();
            return;
        }
        if (cursor == 0)
            return;
        const bool pair = cursor >= 2 && text.at(cursor - 1).isLowSurrogate() &&
                          text.at(cursor - 2).isHighSurrogate();
        const qsizetype n = pair ? 2 : 1;
        text.remove(cursor - n, n);
        cursor -= n;
    }
    void insert(const QString &s)
    {
        removeSelection();
        text.insert(cursor, s);
        cursor += s.size();
    }
    // One character that reached the field by typing.
    void typed(char16_t c)
    {
        if (readOnly)
            return;
        if (c == u'\b')
            backspace();
        else if (isHexDigit(c) && room() > 0)
            insert(QString(QChar(c)));
    }
};

// ---- input ------------------------------------------------------------------------------------

QChar character(FuzzInput &in)
{
    static constexpr char16_t palette[] = {
        u'0',  u'1', u'2', u'7', u'8', u'9', u'a', u'c',  u'f',   u'A',   u'B',  u'F',
        u':',  u'@', u'/', u'g', u'G', u'z', u' ', u'.',  u',',   u'\b',  u'\r', u'\n',
        u'\t', 0x7F, 0x1B, 0x08, 0x00, 0xE4, 0xFF, 0x100, 0xD83D, 0xDE00, 0xFFFD};
    const uint8_t b = in.byte();
    if (b >= 0xF0)
        return QChar(char16_t(in.u16()));
    return QChar(palette[b % (sizeof palette / sizeof palette[0])]);
}

QString text(FuzzInput &in)
{
    const int n = in.byte() % (kMaxTextUnits + 1);
    QString s;
    for (int i = 0; i < n; ++i)
        s.append(character(in));
    return s;
}

int keyOf(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z')
        return Qt::Key_A + (u - u'a');
    if (u >= 0x20 && u < 0x7F)
        return u; // Qt's codes of the printable ASCII keys are the characters (letters upper case)
    return Qt::Key_unknown;
}

struct Key
{
    int key;
    QString text;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    bool characterKey;
};

Key key(FuzzInput &in)
{
    Key k{Qt::Key_unknown, {}, Qt::NoModifier, false, false};
    const uint8_t kind = in.byte() % 18;
    switch (kind) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
        const QChar c = character(in);
        k = {keyOf(c), QString(c), {}, false, true};
        break;
    }
    case 6:
        k = {Qt::Key_Backspace, QStringLiteral("\b"), {}, false, false};
        break;
    case 7:
        k = {Qt::Key_Delete, QStringLiteral("\x7f"), {}, false, false};
        break;
    case 8:
        k = {Qt::Key_Left, {}, {}, false, false};
        break;
    case 9:
        k = {Qt::Key_Right, {}, {}, false, false};
        break;
    case 10:
        k = {Qt::Key_Home, {}, {}, false, false};
        break;
    case 11:
        k = {Qt::Key_End, {}, {}, false, false};
        break;
    case 12:
        k = {Qt::Key_Return, QStringLiteral("\r"), {}, false, false};
        break;
    case 13:
        k = {Qt::Key_Enter, QStringLiteral("\r"), Qt::KeypadModifier, false, false};
        break;
    case 14:
        k = {Qt::Key_Period, QStringLiteral("."), {}, false, false};
        break;
    case 15:
        k = {Qt::Key_Comma, QStringLiteral(","), {}, false, false};
        break;
    case 16:
        k = {Qt::Key_Escape, QStringLiteral("\x1b"), {}, false, false};
        break;
    default:
        k = {Qt::Key_Insert, {}, {}, false, false};
        break;
    }
    // Modifiers, auto-repeat, and a platform that reports no text or another one.
    const uint8_t m = in.byte();
    if (m & 0x01)
        k.modifiers |= Qt::ShiftModifier;
    if (m & 0x02)
        k.modifiers |= Qt::ControlModifier;
    if (m & 0x04)
        k.modifiers |= Qt::AltModifier;
    if (m & 0x08)
        k.modifiers |= Qt::KeypadModifier;
    k.autoRepeat = m & 0x10;
    if (m & 0x20)
        k.text.clear();
    else if (m & 0x40)
        k.text = text(in);
    return k;
}

// ---- one run ----------------------------------------------------------------------------------

enum class Op : uint8_t {
    KeyPress,
    SetText,
    MaxLength,
    Hexvalue,
    NumReturn,
    FocusOut,
    InputMethod,
    Caret,
    ReadOnly,
    Functions,
    Count
};

class Session
{
public:
    explicit Session(FuzzInput &in) : m_in(in) {}

    void run()
    {
        require(m_field.MaxLength() == 8 && m_field.text().isEmpty() && m_field.Hexvalue() == 0,
                "a new field is not empty with maxlength 8 and the number 0");
        for (int i = 0; i < kMaxSteps && !m_in.empty(); ++i) {
            step();
            compare();
        }
    }

private:
    void step()
    {
        const auto op = Op(m_in.byte() % uint8_t(Op::Count));
        switch (op) {
        case Op::KeyPress:
            keyPress(key(m_in));
            break;
        case Op::SetText: {
            const QString s = text(m_in);
            m_field.setText(s);
            m_model.setText(s);
            break;
        }
        case Op::MaxLength: {
            const int length = m_in.anyInt();
            m_field.setProperty("maxlength", length);
            m_model.maxLength = length;
            require(m_field.property("maxlength").toInt() == length,
                    "maxlength reads back otherwise");
            break;
        }
        case Op::Hexvalue: {
            const qint32 v = qint32(m_in.u32());
            m_field.setProperty("Hexvalue", v);
            m_model.number = v;
            break;
        }
        case Op::NumReturn: {
            const bool trigger = m_in.flag();
            m_field.setProperty("NumRETURN", trigger);
            if (trigger)
                m_model.commit();
            break;
        }
        case Op::FocusOut: {
            const auto reason = Qt::FocusReason(m_in.byte() % (Qt::OtherFocusReason + 1));
            QFocusEvent event(QEvent::FocusOut, reason);
            QCoreApplication::sendEvent(&m_field, &event);
            // A popup takes the keyboard only for a moment: no commit then.
            if (reason != Qt::PopupFocusReason)
                m_model.commit();
            break;
        }
        case Op::InputMethod:
            inputMethod(text(m_in));
            break;
        case Op::Caret:
            caret();
            break;
        case Op::ReadOnly:
            m_model.readOnly = m_in.flag();
            m_field.setReadOnly(m_model.readOnly);
            break;
        case Op::Functions:
            functions();
            break;
        case Op::Count:
            break;
        }
    }

    void keyPress(const Key &k)
    {
        const QString textBefore = m_model.text;
        const bool commitKey = k.key == Qt::Key_Return && !k.autoRepeat &&
                               !(k.modifiers & (Qt::AltModifier | Qt::KeypadModifier));
        if (commitKey)
            m_model.commit();
        // The characters that reach the field: none for the swallowed decimal keys and for
        // Delete; with Ctrl or Alt held, control characters (or nothing for Backspace).
        const bool swallowed = k.key == Qt::Key_Period || k.key == Qt::Key_Comma;
        QString typed = k.key == Qt::Key_Delete ? QString() : k.text;
        if (k.modifiers & (Qt::ControlModifier | Qt::AltModifier)) {
            QString control;
            for (QChar c : typed)
                if (c.unicode() < 0x80)
                    control.append(QChar(char16_t(c.unicode() & 0x1F)));
            typed = k.key == Qt::Key_Backspace ? QStringLiteral("\x7f") : control;
        }

        QKeyEvent event(QEvent::KeyPress, k.key, k.modifiers, k.text, k.autoRepeat);
        QCoreApplication::sendEvent(&m_field, &event);

        if (swallowed)
            return;
        if (typed.isEmpty()) {
            // The line edit's own handling; the field only must not commit there.
            m_model.takeFrom(m_field);
            require(m_field.Hexvalue() == m_model.number, "a key other than Return committed");
            const bool plainMove =
                k.modifiers == Qt::NoModifier && (k.key == Qt::Key_Left || k.key == Qt::Key_Right ||
                                                  k.key == Qt::Key_Home || k.key == Qt::Key_End);
            if (plainMove)
                require(m_field.text() == textBefore, "a caret key changed the text");
            return;
        }
        for (QChar c : typed)
            m_model.typed(c.unicode());
        const bool toWindow =
            k.key == Qt::Key_Return || k.key == Qt::Key_Enter || k.key == Qt::Key_Escape;
        if (toWindow)
            require(!event.isAccepted(), "Return or Escape did not go on to the window");
        else if (k.characterKey)
            require(event.isAccepted(), "a typed key went on to the window");
    }

    void inputMethod(const QString &offered)
    {
        // The platform sends composed text only to a widget that takes it (a read-only line edit
        // does not).
        if (!m_field.testAttribute(Qt::WA_InputMethodEnabled))
            return;
        require(!m_model.readOnly, "a read-only field takes composed text");
        QInputMethodEvent event;
        event.setCommitString(offered);
        QCoreApplication::sendEvent(&m_field, &event);
        QString kept;
        for (QChar c : offered)
            if (isHexDigit(c.unicode()))
                kept.append(c);
        kept.truncate(std::min<qsizetype>(kept.size(), m_model.room()));
        if (!kept.isEmpty())
            m_model.insert(kept);
    }

    // Caret and selection moves are the line edit's; the text must stay.
    void caret()
    {
        const qsizetype size = m_field.text().size();
        const int a = int(m_in.byte() % (size + 1));
        const int b = int(m_in.byte() % (2 * size + 5)) - int(size) - 2;
        switch (m_in.byte() % 4) {
        case 0:
            m_field.setSelection(a, b);
            break;
        case 1:
            m_field.selectAll();
            break;
        case 2:
            m_field.deselect();
            break;
        default:
            m_field.setCursorPosition(a);
            break;
        }
        require(m_field.text() == m_model.text, "a caret move changed the text");
        m_model.takeFrom(m_field);
    }

    void functions()
    {
        const QString s = text(m_in);
        require(THexEdit::ParseHexText(s) == valueOf(charactersOf(s)), "ParseHexText");

        QByteArray bytes;
        const int n = m_in.byte() % (kMaxTextUnits + 1);
        std::vector<char32_t> chars;
        for (int i = 0; i < n; ++i) {
            const uint8_t b = m_in.byte();
            bytes.append(char(b));
            chars.push_back(b);
        }
        require(THexEdit::ParseHexBytes(bytes) == valueOf(chars), "ParseHexBytes");

        const qint32 v = qint32(m_in.u32());
        const int digits = m_in.anyInt();
        require(THexEdit::FormatHexValue(v, digits) == written(v, digits), "FormatHexValue");

        const char32_t c = m_in.u32();
        require(THexEdit::HexDigitValue(c) == int(digitValue(c)), "HexDigitValue");
    }

    void compare()
    {
        requireText(m_field.text(), m_model.text, "the text is not the model's");
        require(m_field.Hexvalue() == m_model.number, "Hexvalue is not the model's");
        require(m_field.cursorPosition() == m_model.cursor,
                "the caret is not where the model has it");
        require(m_field.hasSelectedText() == (m_model.selStart >= 0),
                "a selection where the model has none, or none where it has one");
        if (m_model.selStart >= 0)
            require(m_field.selectionStart() == m_model.selStart &&
                        m_field.selectionLength() == m_model.selLength,
                    "the selection is not the model's");
        require(!m_field.NumRETURN(), "NumRETURN reads true");
    }

    FuzzInput &m_in;
    THexEdit m_field;
    Model m_model;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to these for its lifetime; libFuzzer's own arguments stay
    // untouched.
    static int argc = 1;
    static char name[] = "fuzz_hexedit";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    Session(in).run();
    return 0;
}
