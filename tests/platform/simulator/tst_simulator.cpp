// The simulated card library: its start state, which opens succeed, what a read gives for the
// directions, outside levels and stuck lines, the card-information block and the bounded log.
#include "SimCards.h"
#include <karvex/qlib32.h>

#include <QTest>
#include <vector>

class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void startsWithCardOneOnly()
    {
        // No reset: the library's own start state.
        const uint32_t h1 = QAPIExtOpenCard(92, 0);
        QVERIFY(h1 != 0);
        QCOMPARE(QAPIExtOpenCard(92, 1), 0u);
        QAPIExtCloseCard(h1);
        QCOMPARE(QSimOpenHandleCount(), 0u);
    }

    void openRules_data()
    {
        QTest::addColumn<uint32_t>("cardType");
        QTest::addColumn<uint32_t>("index");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<uint32_t>("handles");
        QTest::newRow("attached card") << 92u << 2u << true << 1u;
        QTest::newRow("wrong card type") << 91u << 2u << false << 0u;
        QTest::newRow("no card at index") << 92u << 3u << false << 0u;
        QTest::newRow("index past the last slot") << 92u << 8u << false << 0u;
        QTest::newRow("huge index") << 92u << 0xFFFFFFFFu << false << 0u;
    }
    void openRules()
    {
        QFETCH(uint32_t, cardType);
        QFETCH(uint32_t, index);
        QFETCH(bool, opens);
        QFETCH(uint32_t, handles);
        SimCards().attach(3);
        QCOMPARE(QAPIExtOpenCard(cardType, index) != 0, opens);
        QCOMPARE(QSimOpenHandleCount(), handles);
    }

    void linesFollowDirections()
    {
        SimCards().attach(1).inputs(1, 0xAB00F0F0u).stuckLow(1, 0x000100u);
        const uint32_t h = QAPIExtOpenCard(92, 0);
        QAPIExtWriteDO32(h, 0, 0x12345678u, 0);
        QCOMPARE(SimCards::latch(1), 0x12345678u);
        // All inputs: outside levels, stuck line low, bits 24..31 from the outside word.
        QCOMPARE(QAPIExtReadDI32(h, 0, 0), 0xAB00F0F0u & ~0x100u);
        // Port 0 and 2 outputs: their lines show the latch.
        QAPIExtSpecial(h, 154, 5, 0);
        QCOMPARE(SimCards::mask(1), 5u);
        QCOMPARE(QAPIExtReadDI32(h, 0, 0), 0xAB34F078u);
        QAPIExtCloseCard(h);
        QCOMPARE(QAPIExtReadDI32(h, 0, 0), 0u);
    }

    // The card's geometry as the header gives it to C and C++: every direction mask, also one
    // written as an expression, and a port's byte taken back out of the 24-line word.
    void portsMapToLines()
    {
        const uint32_t outputs[8] = {0x000000u, 0x0000FFu, 0x00FF00u, 0x00FFFFu,
                                     0xFF0000u, 0xFF00FFu, 0xFFFF00u, 0xFFFFFFu};
        for (uint32_t mask = 0; mask < 8; ++mask) {
            QCOMPARE(karvex::outputLines(mask), outputs[mask]);
            QCOMPARE(uint32_t(QAPI_OUTPUT_LINES(mask | 0u)), outputs[mask]);
        }
        QCOMPARE(karvex::outputLines(0xFFFFFFF8u), 0u); // bits past port 2 are no port's
        QCOMPARE(karvex::outputLines(karvex::kAllPorts), karvex::kAllLines);
        const uint32_t bytes[3] = {0x56u, 0x34u, 0x12u}; // of 0xAB123456: bits 24..31 no port's
        for (int port = 0; port < karvex::kPortsPerCard; ++port) {
            QCOMPARE(karvex::portLines(port), outputs[1u << port]);
            QCOMPARE(karvex::portByte(0xAB123456u, port), bytes[port]);
        }
    }

    void cardInfoSeesSizeWord()
    {
        SimCards().attach(1).attach(4);
        std::vector<uint32_t> block(66, 0);
        block[0] = 264;
        QCOMPARE(QAPIExtGetCardInfoEx(92, reinterpret_cast<uintptr_t>(block.data())), 1u);
        QCOMPARE(block[1], 2u);
        QCOMPARE(block[2], 0x9u);
        const QSimCall c = SimCards::calls().last();
        QCOMPARE(c.function, uint32_t(QSIM_GET_CARD_INFO));
        QCOMPARE(c.args[0], 92u);
        QCOMPARE(c.args[2], 264u);
    }

    void logIsBounded()
    {
        SimCards().attach(1);
        const uint32_t h = QAPIExtOpenCard(92, 0);
        const uint32_t total = QSIM_LOG_CAPACITY + 10;
        for (uint32_t i = 1; i < total; ++i)
            QAPIExtWriteDO32(h, 0, i, 0);
        QCOMPARE(QSimCallCount(), total);
        QSimCall c{};
        QCOMPARE(QSimCallAt(QSIM_LOG_CAPACITY - 1, &c), 1);
        QCOMPARE(c.args[2], QSIM_LOG_CAPACITY - 1);
        QCOMPARE(QSimCallAt(QSIM_LOG_CAPACITY, &c), 0);
        QCOMPARE(QSimWriteCount(), uint64_t(total - 1));
        QSimClearCalls();
        QCOMPARE(QSimCallCount(), 0u);
        QCOMPARE(QSimCallAt(0, &c), 0);
    }
};

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
