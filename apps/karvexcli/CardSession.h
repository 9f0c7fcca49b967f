// One card opened through the component in user mode, as the kit's windows open it: the opening
// check drives all 24 lines high for a moment, and a card that is refused is reported by the
// component's own message and one line saying why. Closing, or the end of the session, closes the
// card, which makes its ports inputs again.
#pragma once

#include <karvex/Karvex.h>

#include <QPointer>

struct Invocation;

class CardSession
{
public:
    CardSession(Invocation &invocation, int card);
    ~CardSession();
    CardSession(const CardSession &) = delete;
    CardSession &operator=(const CardSession &) = delete;

    // True when the card is open and passed the check; otherwise the reasons are on stderr.
    bool open();
    // The component while the card is open; nullptr once it is closed.
    TKarvex *karvex() const { return m_karvex; }
    // Safe at any time, also from a handler that runs while the component shows a message.
    void close();

private:
    QString whyRefused() const;

    Invocation &m_invocation;
    int m_card;
    QPointer<TKarvex> m_karvex;
};

// Whether card number `card` (1 to 8) opens with the card library's own call, without the
// component's check; closed again at once. A card another program holds does not.
bool cardOpensBare(int card);
