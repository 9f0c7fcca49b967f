// One card held open through the card component in user mode, as the kit's windows open it: with
// the opening check (all 24 lines driven high for a moment), or without it, which sends no
// direction and drives no line. It tells why a card could not be opened, whether its handle still
// reaches it (a pulled card takes the handle along), and whether it is back to be opened again.
// Closing, or the end of the holder, makes every port an input again and lets the card go.
#pragma once

#include <karvex/Karvex.h>

#include <QPointer>
#include <QString>
#include <optional>

namespace karvex {

enum class CardOpening {
    Checked,   // the opening check, as the windows open a card
    Unchecked, // no check: nothing sent, nothing driven until asked
    ReadOnly,  // no check, and nothing ever driven
};

// Why a card could not be opened, for the front-end to say in its own way.
struct OpenRefusal
{
    enum class Reason { NoCard, Held, FailedCheck, NoHandle };
    Reason reason = Reason::NoHandle;
    QString holder; // "name (pid N)" when another program holds it

    // The reason as one clause, such as "karvex (pid 42) holds it".
    QString text() const;
};

class HeldCard
{
public:
    HeldCard(int card, CardOpening opening, TKarvex::TQUSBLanguage language);
    ~HeldCard();
    HeldCard(const HeldCard &) = delete;
    HeldCard &operator=(const HeldCard &) = delete;

    // Opens the card the way it was made to; empty when it is open (and, checked, passed the
    // check). The component's own message about a refusal goes to the application services.
    std::optional<OpenRefusal> open();
    // Safe at any time, also from a handler that runs while the component shows a message.
    void close();

    int card() const { return m_card; }
    CardOpening opening() const { return m_opening; }
    // The component while the card is open; nullptr once it is closed.
    TKarvex *karvex() const { return m_karvex; }
    // Whether the handle still reaches the card: false once it was pulled, also when it is back
    // but not opened again.
    bool reaches() const;
    // Whether the card is there to be opened (again): plugged in and held by no other program.
    bool present() const;

    // What the card was left with when it was opened without the check, where the card library
    // can tell (the simulated bench): bit n of outputPorts is port n driving, and latch is what
    // those ports drive. Empty where nothing can be known: the ports are then taken to be inputs.
    struct LeftBehind
    {
        quint32 outputPorts = 0;
        quint32 latch = 0;
    };
    std::optional<LeftBehind> leftBehind() const;

private:
    int m_card;
    CardOpening m_opening;
    TKarvex::TQUSBLanguage m_language;
    QPointer<TKarvex> m_karvex;
};

// Who holds card number `card` (1 to 8) in another program, as "karvex (pid 42)", where the
// bench can tell; empty when nobody does or it cannot be known.
QString holderOf(int card);

// Whether card number `card` (1 to 8) opens with the card library's own call, without the
// component's check; closed again at once. A card another program holds does not.
bool cardOpensBare(int card);

// Whether card number `card` (1 to 8) can be opened now: there, and held by no running program.
bool cardAnswers(int card);

} // namespace karvex
