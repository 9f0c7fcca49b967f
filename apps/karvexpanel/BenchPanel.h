// The front panel of the simulated bench: the eight card places side by side, what every program
// does to them shown within a few hundredths of a second, and the switches a person at a real
// bench would have: plug a card in or pull it out, drive its inputs, break a line, reset it all.
// It watches the bench through lock-free reads on a short timer and never opens a card, so the
// programs it shows run as fast beside it as without it.
#pragma once

#include <karvex/Forms.h>
#include <karvex/qlib32.h>

#include <QElapsedTimer>
#include <array>
#include <functional>

class QTimer;
class TButton;
class TCardPlace;
class QLabel;

class TBenchPanel : public TForm
{
    Q_OBJECT

public:
    static constexpr int CardCount = karvex::kMaxCards;
    // Often enough that a change shows within a frame or three, seldom enough to cost nothing.
    static constexpr int RefreshMs = 16;
    // The write rates change slower than that, so that their digits can be read.
    static constexpr int RateShowMs = 250;

    explicit TBenchPanel(QWidget *parent = nullptr);

    TCardPlace *cardPlace(int cardNumber) const { return m_places[std::size_t(cardNumber - 1)]; }
    TButton *resetButton() const { return m_reset; }
    QTimer *refreshTimer() const { return m_timer; }

public slots:
    // Brings every card place up to date with the bench now.
    void refresh();
    // The same at a given time on the panel's clock, in milliseconds; the write rates are taken
    // against it.
    void refreshAt(qint64 nowMs);
    // Starts the bench over as `karvex bench reset` does: every card pulled, every handle dead,
    // a fresh card 1 plugged in. While running programs hold cards it asks first, and goes on
    // only when told to, as `karvex bench reset --force` does. Returns whether it did.
    bool resetBench();

public:
    // Asks whether to reset although running programs hold cards (the question as text); a
    // question box by default.
    std::function<bool(const QString &question)> confirmReset;

private:
    std::array<TCardPlace *, CardCount> m_places{};
    TButton *m_reset;
    QLabel *m_benchLabel;
    QTimer *m_timer;
    QElapsedTimer m_clock;
    qint64 m_ratesShownAt = -RateShowMs;
};

extern TBenchPanel *BenchPanel;
