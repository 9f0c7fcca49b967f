// The card component's message catalogue: the codes, their texts in English and German, the
// caption each code gets and the icon of every box the component shows.
#pragma once

#include <karvex/AppServices.h>

#include <QString>
#include <cstdint>

namespace karvex {

// A message code; the numbers are fixed, and any other value is a code without an entry.
enum class KarvexMessage : int {
    CardNotStarted = 1, // detail: the card number
    DriverNotAllowed = 2,
    NotActivated = 3,
    LibraryMissing = 4, // raised as EKarvexComponentExists, never shown
    SelfTestStarted = 5,
    PullInputLow = 6, // detail: the bit
    SelfTestClosed = 7,
    PortNotOpen = 8,
    Busy = 9,
    NoFunction = 10,
    DriverNotFound = 11,
    MeasureHigh = 12,
    MeasureLow = 13,
};

namespace KarvexMessages {

// One kind of box the component shows: which text, and the icon beside it. Card-not-started
// comes in two: an activation that got no card only informs, a card failing its check warns.
struct Box
{
    KarvexMessage code;
    uint32_t icon;
};
inline constexpr Box NoCard{KarvexMessage::CardNotStarted, BoxFlag::IconInformation};
inline constexpr Box CheckFailed{KarvexMessage::CardNotStarted, BoxFlag::IconWarning};
inline constexpr Box Busy{KarvexMessage::Busy, BoxFlag::IconWarning};
inline constexpr Box PortNotOpen{KarvexMessage::PortNotOpen, BoxFlag::IconWarning};
inline constexpr Box TestStarted{KarvexMessage::SelfTestStarted, BoxFlag::IconInformation};
inline constexpr Box MeasureLow{KarvexMessage::MeasureLow, BoxFlag::IconInformation};
inline constexpr Box MeasureHigh{KarvexMessage::MeasureHigh, BoxFlag::IconInformation};
inline constexpr Box TestClosed{KarvexMessage::SelfTestClosed, BoxFlag::IconInformation};

// The text of a code, every line ended by line feed then carriage return. A code without an
// entry (any value outside 1 to 13) gives a single line break. `detail` and `cardNumber` fill
// the texts that name a bit or a card.
QString text(KarvexMessage code, bool german, const QString &detail, int cardNumber);

// `name`, a blank and "- Component test message." for the self-test's opening, closing and input
// texts, "Component - Error" for every other code (its measuring steps included).
QString caption(KarvexMessage code, const QString &name);

} // namespace KarvexMessages

} // namespace karvex
