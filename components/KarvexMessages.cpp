/*
 * Builds the text of each card message from a fixed table of lines per code and language, and
 * picks its caption from where the code falls in the enumeration. `text` finds the entry for a
 * code and language and joins its lines. Along the way it puts the caller's detail or card number
 * into each line that asks for one, and ends every line with the line-break pair. `caption` uses
 * no table and only compares the code with the self-test range. All tables are constexpr and
 * read-only, so calls share no changing state.
 */
#include "KarvexMessages.h"

#include <array>
#include <span>
#include <string_view>

namespace karvex {

namespace {

// Equals both the number of rows in kCatalogue and the highest code, since `text` uses it as the
// bound of its index check; adding a code means raising it and adding a row.
constexpr int kMessageCodes = 13;

// A line of a message: fixed text, optionally followed by an inserted value and more fixed text.
enum class Insert : quint8 { None, Detail, CardNumber };
// `text` emits head, then the inserted value if any, then tail; a line with Insert::None is just
// its head.
struct Line
{
    std::u16string_view head;
    Insert insert = Insert::None;
    // Empty by default, so a line without an insert, or one whose insert ends it, lists only its
    // head.
    std::u16string_view tail = {};
};
using Entry = std::span<const Line>;

// The two languages of one code need not agree in line count or inserts: code 1 puts the detail in
// German only, so an English caller's detail is dropped.
constexpr Line kEn1[] = {{u"Could not start your USB card. Something was wrong !"},
                         {u"Please, check your "},
                         {u"USB wire or QUSB-TLL-24 card."}};
constexpr Line kDe1[] = {{u"System konnte die USB - Karte : ", Insert::Detail, u" nicht starten."},
                         {u"Bitte überprüfen Sie deshalb ihr"},
                         {u"USB-Kabel oder die QUSB-TLL-24 Karte."}};
constexpr Line kEn2[] = {{u"Sorry, these DRIVER are not allowed for"},
                         {u"Windows NT 3.51 or NT 4.0."},
                         {u"Check your windows version, please."}};
constexpr Line kDe2[] = {{u"Der Treiber ist nicht erlaubt für dieses Windows-System:"},
                         {u"Windows NT 3.51 or NT 4.0."},
                         {u"Bittte überprüfen Sie ihr Winodws-System."}};
constexpr Line kEn3[] = {{u"Could not start your USB card. Something was wrong !"},
                         {u"Please, check your "},
                         {u"IOActive variable"}};
constexpr Line kDe3[] = {{u"System konnte die USB - Karte nicht starten."},
                         {u"Bitte überprüfen Sie in der Komponente, ob die"},
                         {u"IOActive Variable gesetzt wurde!"}};
constexpr Line kEn4[] = {
    {u"Sorry, QUSB.DLL are not in your"}, {u"current path. Check your system, please."}, {u""}};
constexpr Line kDe4[] = {{u"Leider fehlt die QUSB.DLL Sie befindet sich nicht"},
                         {u"im aktuellen System32 - Verzeichnis."},
                         {u"Bitte überprüfen Sie ihr System."}};
constexpr Line kEn5[] = {{u"Selftest of your USB card: ", Insert::CardNumber, u" are started"},
                         {u"If there an error, please check your card."},
                         {u""}};
// Six lines against the English three, so the German text of code 5 ends with six line breaks and
// the English with three.
constexpr Line kDe5[] = {
    {u"Selbsttest von der USB-Karte: ", Insert::CardNumber, u" wurde gestartet"},
    {u"Wenn hier ein Fehler auftritt, so überprüfen Sie bitte die USB-Karte."},
    {u""},
    {u"ACHTUNG"},
    {u""},
    {u"Die Ports werden auf Ausgang geschaltet!!!"}};
constexpr Line kEn6[] = {
    {u"Attation, these selftest are check your input channel."},
    {u"Push an Bit", Insert::Detail, u" to 0 voltage on your USB card, please"},
    {u""}};
// The English entry has a third, empty line, so its text ends with one more line break than this
// one.
constexpr Line kDe6[] = {
    {u"ACHTUNG:, der Selbsttest pürft jetzt die INPUT-Ports."},
    {u"Legen Sie bitte die Leitung Bit", Insert::Detail, u" auf 0 Volt, an ihrer USB-Karte"}};
constexpr Line kEn7[] = {{u"Self test was closed at these moment."},
                         {u"If there an error, please check your card."}};
constexpr Line kDe7[] = {
    {u"Der Selbsttest wird gerade geschlossen, etwas geduldt bitte."},
    {u"Wenn hier ein Fehler auftritt, so überprüfen Sie bitte die USB-Karte."}};
constexpr Line kEn8[] = {{u"Sorry, these USB port are not open."},
                         {u"Check your parameter, please."}};
constexpr Line kDe8[] = {{u"Der USB Port ist leider nicht offen."},
                         {u"Bitte überprüfen Sie ihre Parameter."}};
constexpr Line kEn9[] = {{u"Wait please, your USB driver init a card these moment."},
                         {u"For deactive message, check internal variable USBProcess"},
                         {u"for activate, please."}};
constexpr Line kDe9[] = {{u"Bitte warten, da gearde der USB-Treiber die Karte initialisiert."},
                         {u"Zum deaktivieren dieser Funktion, siehe Systemvariable USBProcess"}};
// A one-line entry yields its text followed by a single line break.
constexpr Line kEn10[] = {{u"Sorry, none function."}};
constexpr Line kDe10[] = {{u"Keine Function."}};
constexpr Line kEn11[] = {{u"Sorry, Karvex has not found qlibxdrv.sys."},
                          {u"Please, check your Windows 98, W2K or XP system"},
                          {u"of these DLL and executation program."}};
constexpr Line kDe11[] = {{u"Die Karvex Komponente hat den USB- Treiber oder die USB-"},
                          {u"Karte nicht gefunden.  Bittte überprüfen Sie ihr Winodws-System."}};
constexpr Line kEn12[] = {{u"Attation, these selftest are check your output channel."},
                          {u"Check wire line Bit 0 -  Bit 32 at 5 volt, "},
                          {u"on your USB card", Insert::CardNumber, u", please."},
                          {u""},
                          {u"Attation"},
                          {u""},
                          {u"A value of 3.6x volt are ready."}};
constexpr Line kDe12[] = {{u"ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports."},
                          {u"Bitte prüfen Sie die Leitungen Bit 0 -  Bit 32 auf 5 Volt, "},
                          {u"an ihrer USB-Karte", Insert::CardNumber},
                          {u""},
                          {u"ACHTUNG"},
                          {u""},
                          {u"Ein Wert von 3.6x Volt wäre in Ordnung."}};
constexpr Line kEn13[] = {{u"Attation, these selftest are check your output channel."},
                          {u"Check wire line Bit 0 -  Bit 32 at 0 volt, "},
                          {u"on your USB card", Insert::CardNumber, u", please."},
                          {u""},
                          {u"Attation"},
                          {u""},
                          {u"A value of 0.7x volt are ready."}};
constexpr Line kDe13[] = {{u"ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports."},
                          {u"Bitte prüfen Sie die Leitungen Bit 0 -  Bit 32 auf 0 Volt, "},
                          {u"an ihrer USB-Karte", Insert::CardNumber},
                          {u""},
                          {u"ACHTUNG"},
                          {u""},
                          {u"Ein Wert von 0.7x Volt wäre in Ordnung."}};

// [code - 1][0 = English, 1 = German]
constexpr std::array<std::array<Entry, 2>, kMessageCodes> kCatalogue{{
    {kEn1, kDe1},
    {kEn2, kDe2},
    {kEn3, kDe3},
    {kEn4, kDe4},
    {kEn5, kDe5},
    {kEn6, kDe6},
    {kEn7, kDe7},
    {kEn8, kDe8},
    {kEn9, kDe9},
    {kEn10, kDe10},
    {kEn11, kDe11},
    {kEn12, kDe12},
    {kEn13, kDe13},
}};

// The catalogue breaks lines with line feed then carriage return, in this order.
constexpr std::u16string_view kLineBreak = u"\n\r";

// char16_t and QChar are both one UTF-16 code unit, so the cast reads the view's units as they
// are. The length is passed, so the view needs no terminating null.
QString fromView(std::u16string_view text)
{
    return QString(reinterpret_cast<const QChar *>(text.data()), qsizetype(text.size()));
}

} // namespace

namespace KarvexMessages {

QString text(KarvexMessage code, bool german, const QString &detail, int cardNumber)
{
    // Codes compare unsigned, so negative ones have no entry either.
    const unsigned index = unsigned(code) - 1u;
    // Example: code 0 wraps to the largest unsigned value and code 14 gives 13; both fail and
    // return just "\n\r". Code 13 gives 12, the last row.
    if (index >= unsigned(kMessageCodes))
        return fromView(kLineBreak);
    // Column 1 holds German and column 0 English, matching the order of each catalogue row.
    const Entry entry = kCatalogue[index][german ? 1 : 0];
    QString out;
    // Example: English code 5 with cardNumber 2 gives "Selftest of your USB card: 2 are
    // started\n\r", then the second line with its break, then "\n\r" alone for the empty third
    // line.
    for (const Line &line : entry) {
        out += fromView(line.head);
        if (line.insert == Insert::Detail)
            out += detail;
        else if (line.insert == Insert::CardNumber)
            out += QString::number(cardNumber);
        // Lines without an insert have an empty tail, so appending it adds nothing.
        out += fromView(line.tail);
        out += fromView(kLineBreak);
    }
    return out;
}

QString caption(KarvexMessage code, const QString &name)
{
    // Relies on the fixed numbering: only codes 5, 6 and 7 lie in this range, so the measuring
    // codes 12 and 13 get the error caption.
    const bool testMessage =
        code >= KarvexMessage::SelfTestStarted && code <= KarvexMessage::SelfTestClosed;
    // Example: PullInputLow with name "Karvex" gives "Karvex - Component test message."; an
    // unknown code gives "Karvex Component - Error". An empty name leaves a leading blank.
    return name + u' ' +
           (testMessage ? QStringLiteral("- Component test message.")
                        : QStringLiteral("Component - Error"));
}

} // namespace KarvexMessages

} // namespace karvex
