// Shared by the card component's tests: a probe into its internal operations and fields, the
// simulator's call log rendered as short steps, and a one-line way to get cards opened.
#pragma once

#include "KarvexMessages.h"
#include "SimCards.h"
#include <karvex/Karvex.h>

#include <QHash>
#include <QStringList>
#include <initializer_list>

namespace karvex {

struct KarvexProbe
{
    static void report(TKarvex &k, KarvexMessage code, const QString &detail, uint32_t flags)
    {
        k.ReportMessage(code, detail, flags);
    }
    static QString messageText(const TKarvex &k) { return k.MessageText; }
    static QString messageCaption(const TKarvex &k) { return k.MessageCaption; }
    static QString instanceName(const TKarvex &k) { return k.InstanceName; }
    static int accessError(const TKarvex &k) { return k.AccessError; }
    static bool cardVerified(const TKarvex &k) { return k.CardVerified; }
    static const TKarvex::TCardSlot &cardSlot(const TKarvex &k, int slot)
    {
        return k.Cards[std::size_t(slot)];
    }
    using TestPattern = TKarvex::TestPattern;
    static bool runTestPattern(TKarvex &k, int count, TestPattern pattern, int wait)
    {
        return k.RunTestPattern(count, pattern, wait);
    }
};

// The library calls from log entry `from` on, one short step each, cards named by number:
// "open 3", "open 4 none", "info", "dirs 3 7" (job 154 with mask 7), "write 3 ffffff",
// "read 3", "close 3". Anything off the expected argument pattern is spelled out in full.
inline QStringList libraryTrace(int from = 0)
{
    const QList<QSimCall> calls = SimCards::calls();
    QHash<uint32_t, int> cardOf;
    for (const QSimCall &c : calls)
        if (c.function == QSIM_OPEN_CARD && c.result != 0)
            cardOf.insert(c.result, int(c.args[1]) + 1);
    auto card = [&](uint32_t handle) {
        return cardOf.contains(handle) ? QString::number(cardOf.value(handle))
                                       : QStringLiteral("handle%1").arg(handle);
    };
    QStringList out;
    for (qsizetype i = from; i < calls.size(); ++i) {
        const QSimCall &c = calls.at(i);
        const auto *a = c.args;
        switch (c.function) {
        case QSIM_OPEN_CARD:
            out << (a[0] == 92 ? QStringLiteral("open %1%2")
                                     .arg(a[1] + 1)
                                     .arg(c.result ? QString() : QStringLiteral(" none"))
                               : QStringLiteral("open type %1").arg(a[0]));
            break;
        case QSIM_CLOSE_CARD:
            out << QStringLiteral("close %1").arg(card(a[0]));
            break;
        case QSIM_GET_CARD_INFO:
            out << (a[0] == 92 && a[2] == 264
                        ? QStringLiteral("info")
                        : QStringLiteral("info type %1 size %2").arg(a[0]).arg(a[2]));
            break;
        case QSIM_SPECIAL:
            out << (a[1] == 154 && a[3] == 0
                        ? QStringLiteral("dirs %1 %2").arg(card(a[0])).arg(a[2])
                        : QStringLiteral("special %1 %2 %3 %4")
                              .arg(card(a[0]))
                              .arg(a[1])
                              .arg(a[2])
                              .arg(a[3]));
            break;
        case QSIM_READ_DI32:
            out << (a[1] == 0 && a[2] == 0
                        ? QStringLiteral("read %1").arg(card(a[0]))
                        : QStringLiteral("read %1 %2 %3").arg(card(a[0])).arg(a[1]).arg(a[2]));
            break;
        case QSIM_WRITE_DO32:
            out << (a[1] == 0 && a[3] == 0
                        ? QStringLiteral("write %1 %2").arg(card(a[0])).arg(a[2], 0, 16)
                        : QStringLiteral("write %1 %2 %3 %4")
                              .arg(card(a[0]))
                              .arg(a[1])
                              .arg(a[2], 0, 16)
                              .arg(a[3]));
            break;
        default:
            out << QStringLiteral("unknown %1").arg(c.function);
        }
    }
    return out;
}

// The text a box of `code` shows now: in the component's language, for its current card.
inline QString textOf(const TKarvex &k, KarvexMessage code)
{
    return KarvexMessages::text(code, k.USBLanguage() == TKarvex::German, {}, k.USBportAddr());
}

inline int logMark()
{
    return int(QSimCallCount());
}

// The steps of a passing check of card n.
inline QStringList passingCheck(int n)
{
    const QString c = QString::number(n);
    return {"open " + c,        "info",
            "dirs " + c + " 1", "dirs " + c + " 3",
            "dirs " + c + " 7", "write " + c + " ffffff",
            "dirs " + c + " 6", "dirs " + c + " 4",
            "dirs " + c + " 0", "read " + c};
}

// Opens the given cards one by one in user mode (they must be attached and healthy); the last
// one is current. Leaves the component in user mode.
inline void openCards(TKarvex &k, std::initializer_list<int> cards)
{
    k.setUSBportconnect(TKarvex::user);
    for (int n : cards) {
        k.setUSBportAddr(n);
        k.setUSBportactive(true);
    }
}

} // namespace karvex
