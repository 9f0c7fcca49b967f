// Test fixture for the simulated card library: each test states the cards it needs in one line,
// e.g. SimCards().attach(1).attach(3).stuckLow(3, 0x10). Starts from no card and an empty log.
#pragma once

#include <karvex/qlib32sim.h>

#include <QList>

class SimCards
{
public:
    SimCards() { QSimReset(); }

    SimCards &attach(int cardNumber)
    {
        QSimAttach(static_cast<uint32_t>(cardNumber - 1));
        return *this;
    }
    SimCards &detach(int cardNumber)
    {
        QSimDetach(static_cast<uint32_t>(cardNumber - 1));
        return *this;
    }
    SimCards &inputs(int cardNumber, uint32_t levels)
    {
        QSimSetInputLevels(static_cast<uint32_t>(cardNumber - 1), levels);
        return *this;
    }
    SimCards &stuckLow(int cardNumber, uint32_t lines)
    {
        QSimSetStuckLow(static_cast<uint32_t>(cardNumber - 1), lines);
        return *this;
    }
    SimCards &clearCalls()
    {
        QSimClearCalls();
        return *this;
    }

    // The card as a program leaves it that was killed while driving: these directions and this
    // word sent through a handle of its own, which then lets go without switching anything
    // back. False when the card did not open.
    static bool leftDriving(int cardNumber, uint32_t mask, uint32_t word)
    {
        const uint32_t handle =
            QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, static_cast<uint32_t>(cardNumber - 1));
        if (handle == 0)
            return false;
        QAPIExtSpecial(handle, QAPI_JOB_PORT_DIRECTIONS, mask, 0);
        QAPIExtWriteDO32(handle, 0, word, 0);
        QAPIExtCloseCard(handle);
        return true;
    }

    static uint32_t latch(int cardNumber)
    {
        return QSimOutputLatch(static_cast<uint32_t>(cardNumber - 1));
    }
    static uint32_t mask(int cardNumber)
    {
        return QSimDirectionMask(static_cast<uint32_t>(cardNumber - 1));
    }
    static uint32_t openHandles() { return QSimOpenHandleCount(); }

    // The kept log since the last reset or clear.
    static QList<QSimCall> calls()
    {
        QList<QSimCall> out;
        const uint32_t n = QSimCallCount();
        for (uint32_t i = 0; i < n; ++i) {
            QSimCall c;
            if (!QSimCallAt(i, &c))
                break;
            out.append(c);
        }
        return out;
    }
    // The kept calls of one function, e.g. every value written.
    static QList<QSimCall> calls(uint32_t function)
    {
        QList<QSimCall> out;
        for (const QSimCall &c : calls())
            if (c.function == function)
                out.append(c);
        return out;
    }
};
