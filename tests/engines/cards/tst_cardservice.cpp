// The card service on the test's private bench: what each way of opening drives, the rules of
// writes and directions, a pulled card coming back, changes followed at 1,000 a second, and a card
// that a program before it left driving.
#include "CardService.h"
#include "FakeAppServices.h"
#include "SimCards.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using karvex::CardOpening;
using karvex::CardService;
using karvex::OpenRefusal;
using Result = CardService::Result;

Q_DECLARE_METATYPE(karvex::CardOpening)
Q_DECLARE_METATYPE(karvex::OpenRefusal)

namespace {

constexpr uint32_t kCard1 = 0;

// The bench's events since mark: what a watcher saw the service do.
QList<QSimEvent> eventsSince(uint64_t mark)
{
    QList<QSimEvent> out;
    for (uint64_t seq = mark + 1; seq <= QSimEventHead(); ++seq) {
        QSimEvent e{};
        if (QSimEventAt(seq, &e))
            out.append(e);
    }
    return out;
}

int countOf(const QList<QSimEvent> &events, uint32_t kind)
{
    return int(std::count_if(events.cbegin(), events.cend(),
                             [kind](const QSimEvent &e) { return e.kind == kind; }));
}

// Card 1 as a program leaves it that was killed while driving: port 1 an output at 0xab.
void leaveDriving()
{
    QVERIFY(SimCards::leftDriving(1, 0b010, 0x12AB34));
    QCOMPARE(QSimLineLevels(kCard1), 0xFFABFFu);
}

} // namespace

class TestCardService : public QObject
{
    Q_OBJECT

    // The component's boxes go here rather than to standard error.
    std::unique_ptr<karvex::FakeAppServices> m_boxes;
    std::unique_ptr<karvex::ScopedAppServices> m_installed;

private slots:
    void init()
    {
        m_boxes = std::make_unique<karvex::FakeAppServices>();
        m_installed = std::make_unique<karvex::ScopedAppServices>(*m_boxes);
        SimCards().attach(1);
    }
    void cleanup()
    {
        m_installed.reset();
        m_boxes.reset();
    }

    // Checked drives all lines high for a moment; unchecked and read-only drive nothing and take
    // the latch from the lines; lines held low from outside fail only the check.
    void opening_data()
    {
        QTest::addColumn<CardOpening>("opening");
        QTest::addColumn<uint32_t>("inputs");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<uint32_t>("latch");
        QTest::newRow("checked") << CardOpening::Checked << 0xFFFFFFu << true << 0xFFFFFFu;
        QTest::newRow("checked, lines held low")
            << CardOpening::Checked << 0x00FF0Fu << false << 0u;
        QTest::newRow("unchecked, lines held low")
            << CardOpening::Unchecked << 0x00FF0Fu << true << 0x00FF0Fu;
        QTest::newRow("read-only, lines held low")
            << CardOpening::ReadOnly << 0x00FF0Fu << true << 0x00FF0Fu;
    }

    void opening()
    {
        QFETCH(CardOpening, opening);
        QFETCH(uint32_t, inputs);
        QFETCH(bool, opens);
        QFETCH(uint32_t, latch);
        QSimSetInputLevels(kCard1, inputs);
        const uint64_t mark = QSimEventHead();
        {
            CardService service(opening);
            const auto refused = service.open({1});
            QCOMPARE(!refused, opens);
            const QList<QSimEvent> events = eventsSince(mark);
            if (!opens) {
                QCOMPARE(refused->first, 1);
                QCOMPARE(refused->second.reason, OpenRefusal::Reason::FailedCheck);
                QVERIFY(refused->second.text().contains("opening check"));
                QCOMPARE(QSimOpenHandleCount(), 0u);
                return;
            }
            const bool checked = opening == CardOpening::Checked;
            QCOMPARE(countOf(events, QSIM_EV_WRITE) > 0, checked);
            QCOMPARE(countOf(events, QSIM_EV_DIRECTION) > 0, checked);
            const CardService::State state = service.state(1);
            QVERIFY(state.available);
            QCOMPARE(state.lines, inputs);
            QCOMPARE(state.latch, latch);
            QCOMPARE(state.outputPorts, 0u);
            QCOMPARE(service.readLines(1), std::optional<quint32>(inputs));

            const Result asked = service.setOutputPorts(1, 0b001);
            QCOMPARE(asked, opening == CardOpening::ReadOnly ? Result::ReadOnly : Result::Done);
            if (opening == CardOpening::ReadOnly) {
                QCOMPARE(service.writeWord(1, 0), Result::ReadOnly);
                QCOMPARE(countOf(eventsSince(mark), QSIM_EV_WRITE), 0);
                QCOMPARE(countOf(eventsSince(mark), QSIM_EV_DIRECTION), 0);
            } else {
                // The port drives what it read: nothing changes that nobody asked for.
                QCOMPARE(QSimDirectionMask(kCard1), 1u);
                QCOMPARE(QSimLineLevels(kCard1), inputs);
            }
        }
        // Every way out closes the card, every port an input again.
        QCOMPARE(QSimOpenHandleCount(), 0u);
        QCOMPARE(QSimDirectionMask(kCard1), 0u);
    }

    void refusalsSayWhy()
    {
        CardService service(CardOpening::Unchecked);
        const auto refused = service.open({1, 3});
        QVERIFY(refused);
        QCOMPARE(refused->first, 3);
        QCOMPARE(refused->second.reason, OpenRefusal::Reason::NoCard);
        QCOMPARE(refused->second.text(), QStringLiteral("no card is attached at that number"));
        QVERIFY(service.available(1)); // the card opened before stays open
    }

    // A line or a port byte of an input port is refused; the word is latched for later.
    void writesKeepTheirRules()
    {
        CardService service(CardOpening::Checked);
        QVERIFY(!service.open({1}));
        QSignalSpy latches(&service, &CardService::latchChanged);
        QCOMPARE(service.writeLines(1, 0x000001, 0), Result::InputPort);
        QCOMPARE(service.writePort(1, 1, 0x12), Result::InputPort);
        QCOMPARE(service.writePort(1, 3, 0x12), Result::InputPort);
        QCOMPARE(service.writeWord(1, 0x0000F0), Result::Done);
        QCOMPARE(QSimLineLevels(kCard1), 0xFFFFFFu); // latched, not driven
        QCOMPARE(service.setOutputPorts(1, 0b011), Result::Done);
        QCOMPARE(QSimLineLevels(kCard1), 0xFF00F0u);
        QCOMPARE(service.writeLines(1, 0x000101, 0x000100), Result::Done);
        QCOMPARE(service.writePort(1, 1, 0xA5), Result::Done);
        QCOMPARE(service.state(1).latch, 0x00A5F0u);
        QCOMPARE(QSimLineLevels(kCard1), 0xFFA5F0u);
        QCOMPARE(latches.count(), 3);
        QCOMPARE(service.writeWord(2, 0), Result::Unavailable); // not served
    }

    // A pulled card answers "unavailable" to everything until it is back; it is opened again once,
    // the way it was first opened, and a card that fails its check then is not tried again until
    // it has been away and back once more.
    void aPulledCardComesBack()
    {
        CardService service(CardOpening::Checked);
        QVERIFY(!service.open({1}));
        QSignalSpy pulled(&service, &CardService::pulled);
        QSignalSpy back(&service, &CardService::back);
        QSignalSpy failed(&service, &CardService::reopenFailed);
        QCOMPARE(service.setOutputPorts(1, 0b111), Result::Done);
        QCOMPARE(service.writeWord(1, 0x123456), Result::Done);

        QSimDetach(kCard1);
        QCOMPARE(service.writeWord(1, 0x654321), Result::Unavailable);
        QCOMPARE(pulled.count(), 1);
        QVERIFY(!service.available(1));
        QVERIFY(!service.state(1).available);
        QVERIFY(!service.readLines(1));
        QCOMPARE(service.setOutputPorts(1, 0), Result::Unavailable);
        QCOMPARE(service.writeLines(1, 1, 1), Result::Unavailable);
        QTest::qWait(30);
        QCOMPARE(pulled.count(), 1);

        // Back, with a line held low: the check fails, once.
        QSimAttach(kCard1);
        QSimSetStuckLow(kCard1, 0x10);
        QVERIFY(failed.wait(2000));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(1).value<OpenRefusal>().reason, OpenRefusal::Reason::FailedCheck);
        QTest::qWait(50);
        QCOMPARE(failed.count(), 1);
        QVERIFY(!service.available(1));

        // Away and back healthy: opened again, as a fresh card.
        QSimDetach(kCard1);
        QTest::qWait(30);
        QSimAttach(kCard1);
        QVERIFY(back.wait(2000));
        QCOMPARE(back.count(), 1);
        QVERIFY(service.available(1));
        const CardService::State state = service.state(1);
        QCOMPARE(state.outputPorts, 0u);
        QCOMPARE(state.latch, 0xFFFFFFu);
        QSimSetInputLevels(kCard1, 0x5AA55A);
        QCOMPARE(service.readLines(1), std::optional<quint32>(0x5AA55Au));
        QCOMPARE(service.writeWord(1, 0x0F), Result::Done);
        QCOMPARE(pulled.count(), 1);
    }

    // Every change of the lines is signalled in order, none missed, while the outside world
    // changes them 1,000 times a second.
    void noChangeIsMissed()
    {
        CardService service(CardOpening::Unchecked);
        QVERIFY(!service.open({1}));
        QList<quint32> seen;
        connect(&service, &CardService::linesChanged, this,
                [&seen](int, quint32 lines) { seen.append(lines); });
        constexpr quint32 kChanges = 2000;
        std::atomic<bool> done{false};
        std::thread outside([&done] {
            auto next = std::chrono::steady_clock::now();
            for (quint32 i = 1; i <= kChanges; ++i) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
                QSimSetInputLevels(kCard1, i);
            }
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done && seen.size() >= int(kChanges), 20000);
        outside.join();
        QCOMPARE(seen.size(), int(kChanges));
        for (quint32 i = 1; i <= kChanges; ++i)
            QCOMPARE(seen.at(int(i - 1)), i);
    }

    // Without the check, a port that a killed program left driving stays an output: it is told
    // as one, and switching another port keeps it driving what it drove.
    void noCheckKeepsAPortLeftDriving_data()
    {
        QTest::addColumn<CardOpening>("opening");
        QTest::newRow("unchecked") << CardOpening::Unchecked;
        QTest::newRow("read-only") << CardOpening::ReadOnly;
    }

    void noCheckKeepsAPortLeftDriving()
    {
        QFETCH(CardOpening, opening);
        leaveDriving();
        const uint64_t mark = QSimEventHead();
        {
            CardService service(opening);
            QVERIFY(!service.open({1}));
            const CardService::State state = service.state(1);
            QCOMPARE(state.outputPorts, 0b010u);
            QCOMPARE(state.latch, 0xFFABFFu);
            QCOMPARE(state.lines, 0xFFABFFu);
            if (opening == CardOpening::Unchecked) {
                QCOMPARE(service.setOutputPorts(1, 0b011), Result::Done);
                QCOMPARE(QSimDirectionMask(kCard1), 0b011u);
                QCOMPARE(QSimLineLevels(kCard1), 0xFFABFFu);
                for (const QSimEvent &e : eventsSince(mark))
                    if (e.kind == QSIM_EV_DIRECTION)
                        QVERIFY2(e.value & 0b010, "port 1 was let go for a moment");
            }
        }
        // Closed: a read-only service drove nothing, not even the close; one that switched
        // directions lets every port go, as every close does.
        QCOMPARE(QSimDirectionMask(kCard1), opening == CardOpening::ReadOnly ? 0b010u : 0u);
        QCOMPARE(QSimOpenHandleCount(), 0u);
    }

    // Opened without the check and never asked to switch, a card left driving is closed as it
    // was found.
    void aCardNobodyAskedAboutIsLeftAlone()
    {
        leaveDriving();
        const uint64_t mark = QSimEventHead();
        {
            CardService service(CardOpening::Unchecked);
            QVERIFY(!service.open({1}));
            QCOMPARE(service.readLines(1), std::optional<quint32>(0xFFABFFu));
        }
        QCOMPARE(countOf(eventsSince(mark), QSIM_EV_DIRECTION), 0);
        QCOMPARE(QSimDirectionMask(kCard1), 0b010u);
    }
};

QTEST_GUILESS_MAIN(TestCardService)
#include "tst_cardservice.moc"
