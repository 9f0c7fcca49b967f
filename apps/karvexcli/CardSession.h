// One card opened through the component: checked, in user mode as the kit's windows open it (the
// opening check drives all 24 lines high for a moment), or unchecked, which sends no direction and
// drives no line. A card that is refused is reported by the component's own message and one line
// saying why. Closing, or the end of the session, closes the card, which makes the ports that were
// switched to outputs inputs again.
#pragma once

#include <karvex/Karvex.h>

#include <QPointer>

struct Invocation;

class CardSession
{
public:
    enum class Opening { Checked, Unchecked };

    CardSession(Invocation &invocation, int card, Opening opening);
    ~CardSession();
    CardSession(const CardSession &) = delete;
    CardSession &operator=(const CardSession &) = delete;

    // True when the card is open (and, when checked, passed the check); otherwise the reasons
    // are on stderr.
    bool open();
    Opening opening() const { return m_opening; }
    // The component while the card is open; nullptr once it is closed.
    TKarvex *karvex() const { return m_karvex; }
    // Safe at any time, also from a handler that runs while the component shows a message.
    void close();

private:
    QString whyRefused() const;

    Invocation &m_invocation;
    int m_card;
    Opening m_opening;
    QPointer<TKarvex> m_karvex;
};

// Checked unless the verb says otherwise: --no-check for a verb that checks by default,
// --check for one that does not.
CardSession::Opening openingFor(const Invocation &invocation, bool checkedByDefault);

// Who holds card number `card` (1 to 8), as "karvex (pid 42)", where the bench can tell; empty
// when nobody does or it cannot be known.
QString holderOf(int card);

// Whether card number `card` (1 to 8) opens with the card library's own call, without the
// component's check; closed again at once. A card another program holds does not.
bool cardOpensBare(int card);
