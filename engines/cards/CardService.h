// The one way a front-end (a network server, a bridge, a binding) reaches cards: it opens a set
// of cards under one rule (with the opening check, without it, or read-only), tells each card's
// lines, latch and directions and every change of them, applies writes and direction changes
// under the same rules everywhere, answers "unavailable" for a pulled card until it is back and
// opened again, and closes every card on every way out. It prints nothing: what happened comes
// as data and signals, for the front-end to say in its own way.
//
// A port is driven only once someone asks. Opened without the check, the latch cannot be asked of
// the card: where the card library knows what a program before this one left driving (the
// simulated bench), those ports are taken to be outputs still and their latch is kept; every other
// line's latch starts as the line reads, and the latch is written before a port first becomes an
// output, so that no line changes that nobody asked for.
#pragma once

#include "HeldCard.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace karvex {

class CardService : public QObject
{
    Q_OBJECT

public:
    // What a write or a direction change came to.
    enum class Result {
        Done,
        Unavailable, // the card is pulled (or its handle lost), or not served
        ReadOnly,    // the cards were opened read-only
        InputPort,   // a line of a port that is an input
    };

    // One card as the service knows it.
    struct State
    {
        bool available = false;
        quint32 lines = 0;         // the 24 lines as last read or followed
        quint32 latch = kAllLines; // what the outputs drive, or will drive once they are outputs
        quint32 outputPorts = 0;   // bit n: port n is an output
    };

    explicit CardService(CardOpening opening, TKarvex::TQUSBLanguage language = TKarvex::English,
                         QObject *parent = nullptr);
    // Closes every card: every port an input again.
    ~CardService() override;

    // Opens each card in turn; stops at the first that cannot be opened and gives its number and
    // why (the cards opened before it stay open until the service ends). Empty when all opened.
    std::optional<std::pair<int, OpenRefusal>> open(const QList<int> &cards);
    // Called just before each card is opened, the first time and every time it is back: the
    // place to label the component's messages with the card.
    std::function<void(int card)> beforeOpening;

    CardOpening opening() const { return m_opening; }
    QList<int> cards() const;
    // Whether the card is open and its handle still reaches it: looked at now, so a pull is
    // noticed here even before the service's own watch sees it.
    bool available(int card);
    State state(int card) const;

    // One read of the card; empty when it is unavailable (the read did not reach it).
    std::optional<quint32> readLines(int card);
    // The whole latch: the output ports drive it, the input ports keep their share for later.
    Result writeWord(int card, quint32 word);
    // The lines set in `lines` take their bits of `levels`; every one must be on an output port.
    Result writeLines(int card, quint32 lines, quint32 levels);
    // Port `port`'s eight lines, which must be an output.
    Result writePort(int card, int port, quint8 byte);
    // Bit n: port n is an output; the others become inputs.
    Result setOutputPorts(int card, quint32 mask);

    // Looks for pulled cards and cards that are back now, rather than at the next watch.
    void recover(int card);
    // How often the cards are watched: the bench's events are read (every 5 ms unless set), or
    // the vendor's cards read and looked for (every 20 ms). 0: never on a timer of its own; the
    // owner calls poll() when it wants a look, for a program without a Qt event loop.
    void setWatchInterval(int milliseconds);
    // One look now, as the timer takes one: changes, pulled cards and cards that are back.
    void poll();

signals:
    // The 24 lines changed; on the simulated bench one signal per change, none missed.
    void linesChanged(int card, quint32 lines, quint32 before, quint64 timeNs);
    void latchChanged(int card, quint32 latch);
    void directionsChanged(int card, quint32 outputPorts);
    // The card went (pulled, or its handle lost): unavailable until back.
    void pulled(int card);
    // The card is back and opened again the way it was first opened, in state(card).
    void back(int card);
    // The card is back but could not be opened again: it is tried again once it has been away
    // and back once more.
    void reopenFailed(int card, const karvex::OpenRefusal &why);

private:
    struct Card;

    Card *find(int card) const;
    Card *writable(int card, Result &refusal) const;
    void takeState(Card &card);
    void watch();
    void follow(Card &card);
    void lose(Card &card);
    void tryReopen(Card &card);
    Result write(Card &card, quint32 word);
    bool stillReaches(Card &card);

    CardOpening m_opening;
    TKarvex::TQUSBLanguage m_language;
    std::map<int, std::unique_ptr<Card>> m_cards;
    QTimer m_watch;
    bool m_manual = false;
};

} // namespace karvex
