// One card of a verb, opened through the card service's held card: checked, in user mode as the
// kit's windows open it (the opening check drives all 24 lines high for a moment), or unchecked,
// which sends no direction and drives no line. A card that is refused is reported by the
// component's own message and one line saying why. A card pulled while a verb holds it is said in
// one line, and the verb ends with status 1 rather than report a success that never reached it.
// Closing, or the end of the session, closes the card, which makes the ports that were switched
// to outputs inputs again.
#pragma once

#include <HeldCard.h>
#include <karvex/Karvex.h>

#include <QTimer>

struct Invocation;

class CardSession
{
public:
    using Opening = karvex::CardOpening;

    CardSession(Invocation &invocation, int card, Opening opening);
    ~CardSession();
    CardSession(const CardSession &) = delete;
    CardSession &operator=(const CardSession &) = delete;

    // True when the card is open (and, when checked, passed the check); otherwise the reasons
    // are on stderr.
    bool open();
    Opening opening() const { return m_card.opening(); }
    // The component while the card is open; nullptr once it is closed.
    TKarvex *karvex() const { return m_card.karvex(); }
    // Safe at any time, also from a handler that runs while the component shows a message.
    void close();

    // Before the verb switches directions of a card opened without the check: the ports that a
    // program before it left driving stay outputs, rather than being switched off by the first
    // direction sent.
    void takeOverDirections();
    // Bit n: port n is an output, as far as can be known (see takeOverDirections).
    quint32 outputPorts() const;

    // From now on a pull (or a lost handle) is noticed within a fraction of a second: it is said
    // in one line on stderr and the run is asked to stop.
    void stopOnPull();
    // Whether the card was found gone; says so (once) and asks the run to stop when it is.
    bool pulled();

private:
    Invocation &m_invocation;
    karvex::HeldCard m_card;
    QTimer m_pullWatch;
    bool m_pulled = false;
    bool m_tookOver = false;
};

// Checked unless the verb says otherwise: --no-check for a verb that checks by default,
// --check for one that does not.
CardSession::Opening openingFor(const Invocation &invocation, bool checkedByDefault);

using karvex::cardOpensBare;
using karvex::holderOf;
