// The stand-ins the kit is written against: the simulated card library, the line-break
// conversion of message boxes, the terminal's boxes that wait for Enter, and the component base's
// ownership and notifications.
#include "AppServices.h"
#include "Component.h"
#include "SimCards.h"

#include <QPointer>
#include <QTest>
#include <QTimer>
#include <unistd.h>
#include <vector>

// Keeps every notification it receives, in the order received, then hands each to the base class
// so the base's own handling still runs.
class RecordingComponent : public TComponent
{
public:
    using TComponent::TComponent;
    struct Seen
    {
        TComponent *component;
        TOperation operation;
    };
    std::vector<Seen> seen;
    void Notification(TComponent *component, TOperation operation) override
    {
        seen.push_back({component, operation});
        TComponent::Notification(component, operation);
    }
};

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void simStartsWithCardOneOnly()
    {
        // No reset: the library's own start state.
        const uint32_t h1 = QAPIExtOpenCard(92, 0);
        QVERIFY(h1 != 0);
        QCOMPARE(QAPIExtOpenCard(92, 1), 0u);
        QAPIExtCloseCard(h1);
        QCOMPARE(QSimOpenHandleCount(), 0u);
    }

    void simOpenRules_data()
    {
        QTest::addColumn<uint32_t>("cardType");
        QTest::addColumn<uint32_t>("index");
        QTest::addColumn<bool>("opens");
        QTest::newRow("attached card") << 92u << 2u << true;
        QTest::newRow("wrong card type") << 91u << 2u << false;
        QTest::newRow("no card at index") << 92u << 3u << false;
        QTest::newRow("index past the last slot") << 92u << 8u << false;
        QTest::newRow("huge index") << 92u << 0xFFFFFFFFu << false;
    }
    // attach(3) puts a card at index 2, so only index 2 opens. Index 3 is empty, and 8 and
    // 0xFFFFFFFF are past the slots. A refused open must leave no handle counted.
    void simOpenRules()
    {
        QFETCH(uint32_t, cardType);
        QFETCH(uint32_t, index);
        QFETCH(bool, opens);
        SimCards().attach(3);
        QCOMPARE(QAPIExtOpenCard(cardType, index) != 0, opens);
        QCOMPARE(QSimOpenHandleCount(), opens ? 1u : 0u);
    }

    void simLinesFollowDirections()
    {
        SimCards().attach(1).inputs(1, 0xAB00F0F0u).stuckLow(1, 0x000100u);
        const uint32_t h = QAPIExtOpenCard(92, 0);
        QAPIExtWriteDO32(h, 0, 0x12345678u, 0);
        QCOMPARE(SimCards::latch(1), 0x12345678u);
        // All inputs: outside levels, stuck line low, bits 24..31 from the outside word.
        QCOMPARE(QAPIExtReadDI32(h, 0, 0), 0xAB00F0F0u & ~0x100u);
        // Port 0 and 2 outputs: their lines show the latch.
        QAPIExtSpecial(h, 154, 5, 0);
        // Mask 5 sets ports 0 and 2 as outputs. The read takes 0x78 and 0x34 from the latch bytes
        // 0 and 2, 0xF0 from the outside on port 1, and 0xAB from the outside bits 24..31, giving
        // 0xAB34F078.
        QCOMPARE(SimCards::mask(1), 5u);
        QCOMPARE(QAPIExtReadDI32(h, 0, 0), 0xAB34F078u);
        QAPIExtCloseCard(h);
        // Once the card is closed, a read through the old handle gives 0.
        QCOMPARE(QAPIExtReadDI32(h, 0, 0), 0u);
    }

    void simCardInfoSeesSizeWord()
    {
        SimCards().attach(1).attach(4);
        // 66 words are 264 bytes. The size word in block[0] says this, and the call log keeps it
        // as the third argument.
        std::vector<uint32_t> block(66, 0);
        block[0] = 264;
        QCOMPARE(QAPIExtGetCardInfoEx(92, reinterpret_cast<uintptr_t>(block.data())), 1u);
        // With cards at indices 0 and 3, block[1] counts 2 cards and block[2] sets bits 0 and 3,
        // which is 0x9.
        QCOMPARE(block[1], 2u);
        QCOMPARE(block[2], 0x9u);
        const QSimCall c = SimCards::calls().last();
        QCOMPARE(c.function, uint32_t(QSIM_GET_CARD_INFO));
        QCOMPARE(c.args[0], 92u);
        QCOMPARE(c.args[2], 264u);
    }

    void simLogIsBounded()
    {
        SimCards().attach(1);
        const uint32_t h = QAPIExtOpenCard(92, 0);
        // The open plus total-1 writes make total calls. The log keeps the first QSIM_LOG_CAPACITY
        // of them: entry 0 is the open and entry k the write of k.
        const uint32_t total = QSIM_LOG_CAPACITY + 10;
        for (uint32_t i = 1; i < total; ++i)
            QAPIExtWriteDO32(h, 0, i, 0);
        QCOMPARE(QSimCallCount(), total);
        QSimCall c{};
        QCOMPARE(QSimCallAt(QSIM_LOG_CAPACITY - 1, &c), 1);
        QCOMPARE(c.args[2], QSIM_LOG_CAPACITY - 1);
        QCOMPARE(QSimCallAt(QSIM_LOG_CAPACITY, &c), 0);
        // The write counter keeps counting past the log's capacity.
        QCOMPARE(QSimWriteCount(), uint64_t(total - 1));
        QSimClearCalls();
        QCOMPARE(QSimCallCount(), 0u);
        QCOMPARE(QSimCallAt(0, &c), 0);
    }

    // A "\n\r" or "\r\n" pair is one break, and a lone "\r" or "\n" is one too. So "a\n\r\n\rb"
    // holds two breaks and becomes "a\n\nb".
    void plainLines_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("lf cr") << "a\n\rb\n\r"
                               << "a\nb\n";
        QTest::newRow("empty line") << "a\n\r\n\rb"
                                    << "a\n\nb";
        QTest::newRow("cr lf") << "a\r\nb"
                               << "a\nb";
        QTest::newRow("lone breaks") << "a\rb\nc"
                                     << "a\nb\nc";
        QTest::newRow("only a break") << "\n\r"
                                      << "\n";
    }
    void plainLines()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        // The global function is named explicitly because, inside the class, an unqualified name
        // would find the slot of the same name.
        QCOMPARE(::plainLines(in), out);
    }

    // A box on the terminal waits for a line on its input as a window's box waits for OK, and
    // the program's timers go on meanwhile. End of input, or stopWaiting, lets every later box
    // through at once.
    void terminalBoxesWaitForEnter_data()
    {
        QTest::addColumn<bool>("endInput"); // else stopWaiting
        QTest::newRow("end of input") << true;
        QTest::newRow("stopWaiting") << false;
    }
    void terminalBoxesWaitForEnter()
    {
        QFETCH(bool, endInput);
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        TerminalAppServices services;
        // The pipe's read end stands in for the terminal, and the test writes lines into the other
        // end.
        services.setPromptInput(fds[0], QStringLiteral("press Enter "));
        int ticks = 0;
        QTimer timer;
        // Tick 3 types a line, which releases the first box. Tick 6 ends the input or calls
        // stopWaiting, which releases the second.
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            if (ticks == 3)
                QCOMPARE(::write(fds[1], "typed\n", 6), 6);
            if (ticks == 6) {
                if (endInput)
                    ::close(fds[1]);
                else
                    services.stopWaiting();
            }
        });
        timer.start(1);
        services.MessageBox(QStringLiteral("first"), QStringLiteral("caption"), MB_OK);
        // The first box returns only after the tick that typed the line, so it waited while the
        // timer kept running.
        QCOMPARE(ticks, 3);
        services.MessageBox(QStringLiteral("second"), QStringLiteral("caption"), MB_OK);
        QCOMPARE(ticks, 6);
        timer.stop();
        services.MessageBox(QStringLiteral("third"), QStringLiteral("caption"), MB_OK);
        // The third box returns with the timer stopped and no input, so once released, boxes no
        // longer wait.
        QCOMPARE(ticks, 6);
        ::close(fds[0]);
        // In the end-of-input case, the write end was already closed at tick 6.
        if (!endInput)
            ::close(fds[1]);
    }

    void ownerNotifiesSiblingsAndFreesThem()
    {
        auto *owner = new TComponent;
        auto *watcher = new RecordingComponent(owner);
        QPointer<TComponent> other = new TComponent(owner);
        // Creating another component under the same owner reaches the watcher as an opInsert, and
        // deleting it as an opRemove.
        QCOMPARE(watcher->seen.size(), size_t(1));
        QCOMPARE(watcher->seen[0].operation, TComponent::opInsert);
        delete other.data();
        QCOMPARE(watcher->seen.size(), size_t(2));
        QCOMPARE(watcher->seen[1].operation, TComponent::opRemove);
        QPointer<TComponent> last = new TComponent(owner);
        // Deleting the owner frees each component it still owns, so the guarded pointer becomes
        // null.
        delete owner;
        QVERIFY(!last);
    }

    void designingOwnerMarksNewComponents()
    {
        TComponent designer;
        designer.setDesigning(true);
        TComponent child(&designer);
        TComponent plain;
        // A component made under a designing owner starts in the csDesigning state, while one with
        // no owner starts with no state flags.
        QVERIFY(child.componentState().testFlag(TComponent::csDesigning));
        QCOMPARE(plain.componentState(), TComponent::ComponentState());
        child.setName("Karvex1");
        QCOMPARE(child.Name(), QString("Karvex1"));
        // The name is readable through the getter and also as the "Name" property.
        QCOMPARE(child.property("Name").toString(), QString("Karvex1"));
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
