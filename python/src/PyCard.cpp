// Python's headers before Qt's: Qt's "slots" keyword would otherwise rename a field of theirs.
#include <pybind11/pybind11.h>

#include "PyCard.h"

#include "Errors.h"
#include "PyBench.h"
#include "Values.h"

#include <karvex/AppServices.h>
#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>
#endif

#include <cerrno>
#include <chrono>
#include <set>
#include <unistd.h>

namespace py = pybind11;

namespace karvex::python {

namespace {

// The card component's boxes, kept for the exception that follows, never shown: a Python
// program gets exceptions, not text on standard error.
class QuietServices : public AppServices
{
public:
    int ShowMessageBox(const QString &text, const QString &, uint32_t) override
    {
        latest = plainLines(text).trimmed();
        return BoxResult::Ok;
    }
    void ProcessMessages() override {}
    void Sleep(uint32_t milliseconds) override { ::usleep(milliseconds * 1000); }
    void ShowMessage(const QString &text) override { latest = plainLines(text).trimmed(); }

    QString latest;
};

QuietServices &quiet()
{
    static QuietServices *services = [] {
        auto *s = new QuietServices; // lives as long as the process: the component may ask late
        setDefaultAppServices(s);
        return s;
    }();
    return *services;
}

// A change shorter than this is not seen by a watch on the vendor's library.
constexpr auto kReadInterval = std::chrono::milliseconds(1);

#ifdef KARVEX_SIMULATED_CARDS
bool g_readsAtInterval = false;
#else
constexpr bool g_readsAtInterval = true;
#endif

// This program as the holder of a card it has open: the name and pid the bench shows, or the
// process's own where the card library tells no holder.
std::pair<QString, long> thisProgram([[maybe_unused]] int card)
{
#ifdef KARVEX_SIMULATED_CARDS
    QSimHolderInfo holder{};
    QSimHolder(uint32_t(card - 1), &holder);
    return {QString::fromLocal8Bit(holder.name), long(holder.pid)};
#else
    return {QString::fromLocal8Bit(program_invocation_short_name), long(::getpid())};
#endif
}

std::set<PyCard *> &openCards()
{
    static std::set<PyCard *> cards;
    return cards;
}

QString text(const py::int_ &number)
{
    return QString::fromStdString(py::str(py::handle(number)).cast<std::string>());
}

// A whole number from 0 to most, taken straight from Python's integer; empty when it is not one
// (the slow path then says why, in the command line's words).
std::optional<uint32_t> small(const py::int_ &number, uint32_t most)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > (long long)most) {
        PyErr_Clear();
        return std::nullopt;
    }
    return uint32_t(value);
}

// Values' refusals as the package's exceptions.
template <typename F> auto parsing(F &&f)
{
    try {
        return f();
    } catch (const UsageError &e) {
        raise(ErrorKind::UsageError, e.message);
    }
}

} // namespace

PyCard::PyCard(int card, bool check, bool readOnly, const QString &language)
    : m_number(card), m_readOnly(readOnly)
{
    const TKarvex::TQUSBLanguage lang = parsing([&] { return parseLanguage(language); });
    // A number no card can have is the caller's mistake, worded as everywhere else, not NoCard.
    parsing([&] { return parseCard(QString::number(card)); });
    if (readOnly && check)
        raise(ErrorKind::UsageError,
              QStringLiteral("read_only opens without the opening check, which drives all 24 "
                             "lines: give check=False with read_only=True"));
    for (const PyCard *open : openCards()) {
        if (open->m_number != card)
            continue;
        // The card library refuses a second handle to a card without saying who has it.
        const auto [program, pid] = thisProgram(card);
        raiseHeld(QStringLiteral("card %1 could not be opened: this program (%2, pid %3) has it "
                                 "open already; close that karvex.Card first")
                      .arg(card)
                      .arg(program)
                      .arg(pid),
                  program, pid);
    }
    QuietServices &services = quiet();
    services.latest.clear();
    const CardOpening opening = readOnly ? CardOpening::ReadOnly
                                : check  ? CardOpening::Checked
                                         : CardOpening::Unchecked;
    auto service = std::make_unique<CardService>(opening, lang);
    service->setWatchInterval(0); // no event loop here: looked at on every call instead
    if (const auto refused = service->open({card})) {
        const OpenRefusal &why = refused->second;
        QString message =
            QStringLiteral("card %1 could not be opened: %2").arg(card).arg(why.text());
        // Why there may be no card at all: the bench was refused or went from under the program.
        if (const QString report = takeLibraryReport(); !report.isEmpty())
            message += QStringLiteral(" (%1)").arg(report);
        const QString component = services.latest;
        switch (why.reason) {
        case OpenRefusal::Reason::Held: {
            // "name (pid N)"
            const qsizetype at = why.holder.lastIndexOf(QStringLiteral(" (pid "));
            const QString program = at < 0 ? why.holder : why.holder.left(at);
            const long pid = at < 0 ? 0 : why.holder.mid(at + 6).chopped(1).toLong();
            raiseWithComponent(ErrorKind::CardHeld, message, component, program, pid);
        }
        case OpenRefusal::Reason::FailedCheck:
            raiseWithComponent(ErrorKind::CheckFailed, message, component);
        case OpenRefusal::Reason::NoCard:
        case OpenRefusal::Reason::NoHandle:
            break;
        }
        raiseWithComponent(ErrorKind::NoCard, message, component);
    }
    m_service = std::move(service);
    m_opened = 1;
    openCards().insert(this);
}

PyCard::~PyCard()
{
    close();
}

void PyCard::close()
{
    openCards().erase(this);
    {
        // First: a watch told by the follower below finds the card closed, and a follower that
        // reads the card finds nothing to read.
        const std::lock_guard lock(m_calls);
        m_service.reset();
    }
    m_follower.reset();
}

bool PyCard::readsAtInterval()
{
    return g_readsAtInterval;
}

void PyCard::setReadsAtInterval([[maybe_unused]] bool on)
{
#ifdef KARVEX_SIMULATED_CARDS
    g_readsAtInterval = on;
#endif
}

bool PyCard::isOpen(int card)
{
    for (const PyCard *open : openCards())
        if (open->m_number == card)
            return true;
    return false;
}

int PyCard::openCount()
{
    return int(openCards().size());
}

void PyCard::closeAll()
{
    for (PyCard *card : std::set<PyCard *>(openCards()))
        card->close();
}

// The service answers "unavailable" for a pulled card until it is back; then it opens it again
// the way it was first opened, here, at the next call.
void PyCard::available()
{
    if (!m_service)
        raise(ErrorKind::Error, QStringLiteral("card %1 is closed").arg(m_number));
    if (m_service->available(m_number))
        return;
    m_service->recover(m_number);
    if (!m_service->available(m_number))
        raise(ErrorKind::CardPulled,
              QStringLiteral("card %1 was pulled: it answers again once it is back").arg(m_number));
    ++m_opened;
}

CardService::State PyCard::live()
{
    available();
    return m_service->state(m_number);
}

uint32_t PyCard::read()
{
    const std::lock_guard lock(m_calls);
    return readNow();
}

uint32_t PyCard::readNow()
{
    if (m_service) {
        if (const std::optional<quint32> lines = m_service->readLines(m_number))
            return *lines;
    }
    available();
    if (const std::optional<quint32> lines = m_service->readLines(m_number))
        return *lines;
    available();
    return 0; // not reached: available() raised
}

void PyCard::refused(CardService::Result result, const QString &what)
{
    switch (result) {
    case CardService::Result::Done:
        return;
    case CardService::Result::ReadOnly:
        raise(
            ErrorKind::WriteRefused,
            QStringLiteral("card %1 is open read-only: %2 drives nothing").arg(m_number).arg(what));
    case CardService::Result::InputPort:
        raise(ErrorKind::WriteRefused,
              QStringLiteral("card %1: %2 names a line of a port that is an input; make the port "
                             "an output first (set_direction(port, \"out\"))")
                  .arg(m_number)
                  .arg(what));
    case CardService::Result::Unavailable:
        break;
    }
    available();
    raise(ErrorKind::CardPulled,
          QStringLiteral("card %1 was pulled: it answers again once it is back").arg(m_number));
}

void PyCard::write(const py::int_ &word)
{
    const std::optional<uint32_t> given = small(word, kAllLines);
    const quint32 value =
        given ? *given
              : parsing([&] { return parseValue(text(word), kAllLines, QStringLiteral("value")); });
    const std::lock_guard lock(m_calls);
    if (!m_service)
        available();
    CardService::Result result = m_service->writeWord(m_number, value);
    if (result == CardService::Result::Unavailable) {
        available();
        result = m_service->writeWord(m_number, value);
    }
    refused(result, QStringLiteral("write"));
}

int PyCard::line(const py::int_ &line)
{
    const std::optional<uint32_t> given = small(line, kLinesPerCard - 1);
    const int n = given ? int(*given) : parsing([&] { return parseLine(text(line)); });
    const std::lock_guard lock(m_calls);
    return int((readNow() >> n) & 1u);
}

void PyCard::setLine(const py::int_ &line, const py::int_ &level)
{
    py::dict one;
    one[line] = level;
    set(one);
}

void PyCard::set(const py::dict &levels)
{
    quint32 lines = 0;
    quint32 bits = 0;
    for (const auto &[key, value] : levels) {
        if (!py::isinstance<py::int_>(key) || !py::isinstance<py::int_>(value))
            raise(ErrorKind::UsageError,
                  QStringLiteral("set takes {line: level} with whole numbers, such as {5: 1}"));
        const int n = parsing([&] { return parseLine(qstring(key)); });
        const QString level = qstring(value);
        if (level != u"0" && level != u"1")
            raise(ErrorKind::UsageError,
                  QStringLiteral("level '%1' for line %2 is not a level: give 0 or 1")
                      .arg(level)
                      .arg(n));
        lines |= 1u << n;
        if (level == u"1")
            bits |= 1u << n;
    }
    const QString what = QStringLiteral("lines %1").arg(lineList(lines));
    const std::lock_guard lock(m_calls);
    available();
    CardService::Result result = m_service->writeLines(m_number, lines, bits);
    if (result == CardService::Result::Unavailable) {
        available();
        result = m_service->writeLines(m_number, lines, bits);
    }
    refused(result, what);
}

py::tuple PyCard::directions()
{
    const CardService::State state = [this] {
        const std::lock_guard lock(m_calls);
        return live();
    }();
    py::tuple out(kPortsPerCard);
    for (int port = 0; port < kPortsPerCard; ++port)
        out[size_t(port)] = py::str((state.outputPorts >> port) & 1u ? "out" : "in");
    return out;
}

void PyCard::setDirection(const py::int_ &port, const py::str &direction)
{
    const int n = parsing([&] { return parsePort(text(port)); });
    const TKarvex::TQUSBcommand command =
        parsing([&] { return parseDirection(qstring(direction)); });
    const std::lock_guard lock(m_calls);
    const CardService::State state = live();
    const quint32 mask = command == TKarvex::qoutput ? state.outputPorts | (1u << n)
                                                     : state.outputPorts & ~(1u << n);
    refused(m_service->setOutputPorts(m_number, mask),
            QStringLiteral("set_direction(%1, \"%2\")").arg(n).arg(qstring(direction)));
}

uint32_t PyCard::latch()
{
    const std::lock_guard lock(m_calls);
    return live().latch;
}

std::shared_ptr<Subscription> PyCard::subscribe(uint32_t lines, bool rising, bool falling)
{
    {
        const std::lock_guard lock(m_calls);
        available();
    }
    auto subscription = std::make_shared<Subscription>(lines, rising, falling);
    // A follower from before a pull knows the card as it went: one for the card as it is back.
    if (!m_follower || m_followed != m_opened) {
        m_follower.reset();
        if (g_readsAtInterval) {
            // Takes the card's mutex itself: the follower is never called with it held here.
            auto readCard = [this]() -> std::optional<uint32_t> {
                const std::lock_guard lock(m_calls);
                if (!m_service)
                    return std::nullopt;
                return m_service->readLines(m_number);
            };
            m_follower = std::make_unique<CardFollower>(readCard, kReadInterval);
        } else {
            m_follower = std::make_unique<CardFollower>(uint32_t(m_number - 1));
        }
        m_followed = m_opened;
    }
    m_follower->add(subscription);
    return subscription;
}

void PyCard::wentAway()
{
    const std::lock_guard lock(m_calls);
    if (!m_service)
        raise(ErrorKind::Error, QStringLiteral("card %1 is closed").arg(m_number));
    m_service->recover(m_number);
    raise(ErrorKind::CardPulled,
          QStringLiteral("card %1 was pulled: it answers again once it is back").arg(m_number));
}

} // namespace karvex::python
