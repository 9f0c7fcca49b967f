// TKarvex: the non-visual component that opens, checks, switches, reads, writes, self-tests and
// closes up to eight 24-line USB I/O cards through the card library, and reports every problem
// in a modal box in English or German. It needs no window: only the application services.
#pragma once

#include <karvex/Component.h>
#include <karvex/Exception.h>
#include <karvex/qlib32.h>

#include <QString>
#include <QVariant> // the published properties are read and written as QVariant values
#include <array>
#include <cstdint>
#include <memory>

// Raised for message code 4, which is never shown in a box.
class EKarvexComponentExists : public karvex::Exception
{
public:
    using karvex::Exception::Exception;
};

namespace karvex {
struct KarvexProbe; // test seam to the internal operations
enum class KarvexMessage : int;
namespace KarvexMessages {
struct Box;
}
} // namespace karvex

class TKarvex : public TComponent
{
    Q_OBJECT
    // Declaration order is the order in which a window description applies stored values: the
    // card is switched before the mode and the card number are known.
    Q_PROPERTY(QString About READ About STORED false)
    Q_PROPERTY(TQUSBLanguage USBLanguage READ USBLanguage WRITE setUSBLanguage)
    Q_PROPERTY(bool USBportactive READ USBportactive WRITE setUSBportactive)
    // Stored only in user mode (see isPropertyStored).
    Q_CLASSINFO("default:USBportconnect", "auto_")
    Q_PROPERTY(TQUSBConnect USBportconnect READ USBportconnect WRITE setUSBportconnect)
    Q_PROPERTY(int USBportAddr READ USBportAddr WRITE setUSBportAddr)
    Q_PROPERTY(TQUSBcommand USBPortAllCMD READ USBPortAllCMD WRITE setUSBPortAllCMD)
    Q_PROPERTY(TQUSBcommand USBPort0CMD READ USBPort0CMD WRITE setUSBPort0CMD)
    Q_PROPERTY(TQUSBcommand USBPort1CMD READ USBPort1CMD WRITE setUSBPort1CMD)
    Q_PROPERTY(TQUSBcommand USBPort2CMD READ USBPort2CMD WRITE setUSBPort2CMD)
    Q_PROPERTY(bool USBportTest READ USBportTest WRITE setUSBportTest)
    Q_PROPERTY(bool USBprocess READ USBprocess STORED false)

public:
    enum TQUSBConnect : quint8 { auto_ = 0, user = 1 };
    Q_ENUM(TQUSBConnect)
    enum TQUSBcommand : quint8 { qnone = 0, qinput = 1, qoutput = 2 };
    Q_ENUM(TQUSBcommand)
    enum TQUSBLanguage : quint8 { English = 0, German = 1 };
    Q_ENUM(TQUSBLanguage)

    static constexpr int CardCount = karvex::kMaxCards;
    static constexpr int PortCount = karvex::kPortsPerCard;

    // Bookkeeping of one card number. A handle with Opened false is a card that the library
    // opened but that is not (or not successfully) checked.
    struct TCardSlot
    {
        bool Opened = false;
        qint32 SlotIndex = 0;
        TQUSBcommand AllCommand = qnone;
        quint32 DirectionMask = 0;
        std::array<TQUSBcommand, PortCount> PortCommand{};
        std::array<quint32, 66> CardInfo{}; // 264 bytes; word 0 holds the block size
        quint32 CardHandle = 0;
    };

    explicit TKarvex(QObject *owner);
    // Closes every card. Never waits on a running activation: that one can only be further down
    // this very call stack, and it returns untouched once it finds the component gone.
    ~TKarvex() override;

    QString About() const { return FAbout; }
    TQUSBLanguage USBLanguage() const { return FUSBLanguage; }
    void setUSBLanguage(TQUSBLanguage value) { FUSBLanguage = value; }
    bool USBportactive() const;
    void setUSBportactive(bool value);
    TQUSBConnect USBportconnect() const { return FUSBportconnect; }
    void setUSBportconnect(TQUSBConnect value) { FUSBportconnect = value; }
    int USBportAddr() const { return FUSBportAddr; }
    void setUSBportAddr(int value);
    TQUSBcommand USBPortAllCMD() const;
    void setUSBPortAllCMD(TQUSBcommand command);
    TQUSBcommand USBPort0CMD() const { return GetPortDirection(0); }
    void setUSBPort0CMD(TQUSBcommand command) { SetPortDirection(0, command); }
    TQUSBcommand USBPort1CMD() const { return GetPortDirection(1); }
    void setUSBPort1CMD(TQUSBcommand command) { SetPortDirection(1, command); }
    TQUSBcommand USBPort2CMD() const { return GetPortDirection(2); }
    void setUSBPort2CMD(TQUSBcommand command) { SetPortDirection(2, command); }
    bool USBportTest() const { return FUSBportTest; }
    void setUSBportTest(bool value);
    bool USBprocess() const { return FUSBprocess; }

    // The 24 lines of the current card (all 32 bits as the library gives them); 0 when the card
    // is not open.
    quint32 ReadPorts();
    // Drives the current card's output lines; dropped when the card is not open.
    void WritePorts(quint32 value);
    // Asks a running activation or deactivation to stop after its current step.
    void CancelProcess();
    // Opens card number `card` (1 to 8) and makes it the current card without the opening check:
    // no direction is sent and no line is driven, so a card whose inputs something outside pulls
    // low opens, and a card wired to relays is left as it is. For programs that only read, or
    // that drive chosen lines themselves; not a property, so nothing stored changes. The ports
    // are taken to be inputs, as every close leaves them, and USBportactive then reads true; the
    // card closes as a checked one does (deactivation, or destroying the component). Returns
    // whether the card is open. A card the library gives no handle for is reported in the same
    // box as a failed activation; a card already open is left open; a card whose check failed
    // earlier, and so kept its handle, is taken as it is. Refused (false, no box) while an
    // activation or a search runs, and for a number outside 1 to 8.
    bool OpenWithoutCheck(int card);
    // For a card opened without the check that a program before this one left with ports
    // driving: the current card's ports are taken to be outputs where outputPorts has their bit
    // (bit n: port n), and inputs elsewhere, without sending anything, so that the next direction
    // sent keeps those ports driving rather than letting their lines go. Ignored while the card is
    // not open.
    void AdoptPortDirections(quint32 outputPorts);

    void Loaded() override;
    void Notification(TComponent *component, TOperation operation) override;

protected:
    void SetName(const QString &newName) override;

private:
    friend struct karvex::KarvexProbe;
    using Liveness = std::shared_ptr<const bool>;
    class EndOfRun;

    bool OpenCardSlot(int slot);
    bool VerifyCardSlot(int slot);
    void CloseCardSlot(int slot);
    void activateCurrentCard();
    void deactivateCurrentCard();
    void scanCards(bool value);

    void SetPortDirection(int port, TQUSBcommand command);
    TQUSBcommand GetPortDirection(int port) const;
    bool CheckPortsReady();
    // The current card's slot when it is open and holds a handle, else nullptr.
    TCardSlot *usableSlot();
    const TCardSlot *usableSlot() const;

    QString FormatMessageText(karvex::KarvexMessage code, const QString &detail) const;
    void ReportMessage(karvex::KarvexMessage code, const QString &detail, uint32_t flags);
    void ReportMessage(const karvex::KarvexMessages::Box &box, const QString &detail = {});

    // What one pass of the self-test does to the current card's lines.
    enum class TestPattern : int { AllHigh = 0, AllLow = 1, OutputsLow = 2 };

    // Every port of the current card an output, whatever the per-port commands were.
    void makeEveryPortAnOutput();
    // Both return false when the component was freed while messages were processed.
    bool WaitTicks(int ticks);
    bool RunTestPattern(int count, TestPattern pattern, int wait);
    void runSelfTest();

    QString FAbout;
    TQUSBLanguage FUSBLanguage = English;
    QString InstanceName;
    QString MessageCaption;
    QString MessageText;
    qint32 AccessError = 0;
    bool CardVerified = false;
    std::array<TCardSlot, CardCount> Cards{};
    TQUSBConnect FUSBportconnect = auto_;
    qint32 FUSBportAddr = 0;
    bool FUSBportTest = false;
    bool FUSBprocess = false;
    bool AbortRequest = false;
    // Cleared first thing in the destructor. Every operation that lets handlers run (a box,
    // message processing) holds a copy and, finding it cleared, returns touching nothing.
    std::shared_ptr<bool> m_alive;
};
