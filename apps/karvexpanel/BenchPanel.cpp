/*
 * Builds the bench panel and keeps it in step with the simulated bench. The constructor lays out a
 * bench label, a grey hint, a reset button and one card place per card, in a grid two columns
 * wide. It then starts a clock and a timer that calls refresh every RefreshMs. refresh passes the
 * clock's elapsed time to refreshAt. refreshAt has each place re-read the bench, then sample its
 * write count, and decides once for all places whether their rate text changes this round.
 * resetBench lists the running programs that hold cards, asks through confirmReset, then starts
 * the bench over and refreshes at once.
 */
#include "BenchPanel.h"

#include "CardPlace.h"
#include "PanelLook.h"
#include "benchreset.h"
#include <karvex/Button.h>
#include <karvex/WindowColours.h>
#include <karvex/qlib32sim.h>

#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

using namespace karvex;

TBenchPanel *BenchPanel = nullptr;

namespace {

constexpr int Margin = 8;
constexpr int Spacing = 8;
constexpr int CardsTop = 48;
constexpr int Columns = 2;
// Cards fill rows two to a row: with eight cards that is four rows. The width is two margins plus
// both columns plus the one gap between them.
constexpr int Rows = TBenchPanel::CardCount / Columns;
constexpr int PanelWidth = 2 * Margin + Columns * TCardPlace::Width + (Columns - 1) * Spacing;
constexpr int PanelHeight = CardsTop + Rows * TCardPlace::Height + (Rows - 1) * Spacing + Margin;

// Taking a card from a running program is the one thing here that cannot be undone from the
// panel: the program's handle dies. So the default answer is no.
bool askToReset(QWidget *parent, const QString &question)
{
    // NoButton, so that only the two buttons added below appear.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Reset bench"), question,
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton *reset =
        box.addButton(QStringLiteral("Reset anyway"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    // Cancel is both the default and the escape button, so Return and Escape alike leave the cards
    // where they are.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Any way of closing the box other than clicking "Reset anyway" counts as no.
    return box.clickedButton() == reset;
}

} // namespace

TBenchPanel::TBenchPanel(QWidget *parent) : TForm(parent)
{
    setObjectName(QStringLiteral("BenchPanel"));
    // The simulator's bench name goes into both the caption and the bench label.
    const QString bench = QString::fromLocal8Bit(QSimBenchName());
    setCaption(QStringLiteral("Karvex bench panel - %1").arg(bench));
    setClientSize(PanelWidth, PanelHeight);
    // The layout is computed for exactly this size, so the window cannot be resized.
    setFixedSize(PanelWidth, PanelHeight);
    setColor(clBtnFace);
    setFont(panelFont(12));
    setBorderIcons(biSystemMenu | biMinimize);

    const QString path = QString::fromLocal8Bit(QSimBenchPath());
    m_benchLabel = new QLabel(this);
    m_benchLabel->setTextFormat(Qt::PlainText);
    m_benchLabel->setFont(panelFont(13, true));
    // An empty path means the bench lives only inside this process; otherwise the path is
    // available as the label's tooltip.
    m_benchLabel->setText(path.isEmpty()
                              ? QStringLiteral("Bench \"%1\" (inside this program only)").arg(bench)
                              : QStringLiteral("Bench \"%1\"").arg(bench));
    m_benchLabel->setToolTip(path);
    m_benchLabel->setGeometry(Margin + 4, 8, 600, 18);
    auto *hint = new QLabel(this);
    hint->setTextFormat(Qt::PlainText);
    hint->setFont(panelFont(11));
    hint->setText(QStringLiteral("What every program does to the cards shows here at once. The "
                                 "panel opens no card itself. Line 23 is on the left, line 0 on "
                                 "the right."));
    hint->setGeometry(Margin + 4, 26, 900, 16);
    QPalette grey = hint->palette();
    grey.setColor(QPalette::WindowText, QColor(90, 90, 90));
    hint->setPalette(grey);

    m_reset = new TButton(this);
    m_reset->setObjectName(QStringLiteral("ResetBench"));
    m_reset->setText(QStringLiteral("&Reset bench"));
    m_reset->setFont(panelFont(12));
    // Right-aligned: the button's right edge sits one margin in from the panel's edge.
    m_reset->setGeometry(PanelWidth - Margin - 120, 10, 120, 28);
    m_reset->setToolTip(QStringLiteral("Start the bench over: every card pulled, a fresh card 1 "
                                       "plugged in (asks first while programs hold cards)"));
    m_reset->OnClick = [this](QObject *) { resetBench(); };
    // Tests or callers may replace this; by default it shows the warning box with the panel as its
    // parent.
    confirmReset = [this](const QString &question) { return askToReset(this, question); };

    for (int i = 0; i < CardCount; ++i) {
        auto *place = new TCardPlace(uint32_t(i), this);
        // Index i shows card i + 1, placed left to right and then top to bottom: i = 0 and 1 form
        // the first row, i = 2 starts the second.
        const int column = i % Columns;
        const int row = i / Columns;
        place->move(Margin + column * (TCardPlace::Width + Spacing),
                    CardsTop + row * (TCardPlace::Height + Spacing));
        m_places[std::size_t(i)] = place;
    }

    auto *quit = new QShortcut(QKeySequence::Quit, this);
    // The platform's Quit keys close the panel.
    connect(quit, &QShortcut::activated, this, &QWidget::close);

    // The clock starts before the first refresh. Because m_ratesShownAt begins at -RateShowMs, the
    // first refreshAt(0) finds 0 - (-250) = 250 ≥ 250 and shows rates at once.
    m_clock.start();
    m_timer = new QTimer(this);
    m_timer->setInterval(RefreshMs);
    connect(m_timer, &QTimer::timeout, this, &TBenchPanel::refresh);
    m_timer->start();
    // One refresh right away, rather than one interval after the window is built.
    refresh();
}

void TBenchPanel::refresh()
{
    refreshAt(m_clock.elapsed());
}

// Takes the time as a parameter, so that a caller can pass any clock value and the rate timing
// follows from it.
void TBenchPanel::refreshAt(qint64 nowMs)
{
    // Rates are shown again after RateShowMs. Example: shown at 1000, a call at 1240 leaves them
    // unchanged, while 1250 shows them and stamps 1250. A time earlier than the stamp also shows
    // them and restarts the stamp from there.
    const bool showRates = nowMs - m_ratesShownAt >= RateShowMs || nowMs < m_ratesShownAt;
    if (showRates)
        m_ratesShownAt = nowMs;
    // showBench comes first, so sampleWrites uses the write count just read, not the one from the
    // previous round.
    for (TCardPlace *place : m_places) {
        place->showBench();
        place->sampleWrites(nowMs, showRates);
    }
}

bool TBenchPanel::resetBench()
{
    const std::vector<CardHolder> held = runningHolders();
    if (!held.empty()) {
        QStringList cards;
        for (const CardHolder &holder : held)
            cards << QStringLiteral("card %1 by %2 (pid %3)")
                         .arg(holder.deviceIndex + 1)
                         .arg(QString::fromLocal8Bit(holder.name.c_str()))
                         .arg(holder.pid);
        const QString question =
            QStringLiteral("Running programs hold cards on this bench: %1.\n\nReset it anyway? "
                           "Their handles die, and they can no longer reach the cards.")
                .arg(cards.join(QStringLiteral(", ")));
        // With no confirmReset set, or the answer no, the bench is left untouched and the call
        // returns false.
        if (!confirmReset || !confirmReset(question))
            return false;
    }
    // The refresh shows the fresh bench at once instead of at the next timer tick.
    startBenchOver();
    refresh();
    return true;
}
