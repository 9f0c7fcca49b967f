// karvex._karvex: the cards, their changes and the simulated bench for the `karvex` package. The
// package's pure-Python part (karvex/__init__.py) puts the names together and holds the
// exception classes; the docstrings say what `karvex --help` says.
// Python's headers before Qt's: Qt's "slots" keyword would otherwise rename a field of theirs.
#include <pybind11/pybind11.h>

#include "Errors.h"
#include "PyBench.h"
#include "PyCard.h"
#include "QtThread.h"

#include "HeldCard.h"
#include "Values.h"
#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>
#endif

#include <cerrno>
#include <unistd.h>

#include <pybind11/stl.h>

namespace py = pybind11;
using namespace karvex::python;

namespace {

// One watch as Python holds it: the card's core stays alive while it does.
struct Watch
{
    std::shared_ptr<Subscription> subscription;
    PyCard *card; // valid while the Card object lives: the Python Watch keeps a reference to it

    py::object next(const py::object &timeout)
    {
        const int64_t ms =
            timeout.is_none() ? -1 : int64_t(std::max(0.0, timeout.cast<double>()) * 1000.0);
        bool away = false;
        const std::optional<Change> change = subscription->next(ms, away);
        if (away)
            card->wentAway();
        return change ? py::cast(*change) : py::none();
    }
    std::vector<Change> take()
    {
        bool away = false;
        std::vector<Change> out = subscription->take(away);
        if (away)
            card->wentAway();
        return out;
    }
};

// card.read() and card.write(word) as plain CPython methods: pybind11's dispatch (argument
// loaders, overload chain) costs more than the card library's call itself, and these two are the
// calls a test stand makes thousands of times a second.
PyTypeObject *g_cardType = nullptr;

// The card behind a Python Card, checked: a Card whose opening raised has no card behind it.
PyCard *cardOf(PyObject *self)
{
    PyCard *card = nullptr;
    if (g_cardType && PyObject_TypeCheck(self, g_cardType)) {
        auto *instance = reinterpret_cast<py::detail::instance *>(self);
        if (instance->simple_layout) {
            if (instance->simple_holder_constructed)
                card = static_cast<PyCard *>(instance->simple_value_holder[0]);
        } else {
            py::detail::value_and_holder held = instance->get_value_and_holder();
            if (held.holder_constructed())
                card = held.template value_ptr<PyCard>();
        }
    }
    if (!card)
        raise(ErrorKind::Error, QStringLiteral("the card was never opened"));
    return card;
}

// A method of the card as Python calls it, on the checked card.
template <typename R, typename... A> auto on(R (PyCard::*method)(A...))
{
    return [method](const py::object &self, A... args) -> R {
        return (cardOf(self.ptr())->*method)(std::forward<A>(args)...);
    };
}
template <typename R, typename... A> auto on(R (PyCard::*method)(A...) const)
{
    return [method](const py::object &self, A... args) -> R {
        return (cardOf(self.ptr())->*method)(std::forward<A>(args)...);
    };
}

template <typename F> PyObject *guarded(F &&f)
{
    try {
        return f();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *fastRead(PyObject *self, PyObject *)
{
    return guarded([&] { return PyLong_FromUnsignedLong(cardOf(self)->read()); });
}

PyObject *fastWrite(PyObject *self, PyObject *word)
{
    return guarded([&]() -> PyObject * {
        if (!PyLong_Check(word)) {
            PyErr_Format(PyExc_TypeError, "write() takes a whole number, not %s",
                         Py_TYPE(word)->tp_name);
            return nullptr;
        }
        cardOf(self)->write(py::reinterpret_borrow<py::int_>(word));
        Py_RETURN_NONE;
    });
}

PyMethodDef g_readMethod = {"read", fastRead, METH_NOARGS,
                            "The 24 lines as one number (bit n: line n), read now."};
PyMethodDef g_writeMethod = {
    "write", fastWrite, METH_O,
    "Drives the whole latch with word (0 to 0xffffff): the output ports drive it, the input "
    "ports keep their share for later."};

void addFast(py::class_<PyCard> &cls, PyMethodDef &method)
{
    PyObject *descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &method);
    if (!descriptor)
        throw py::error_already_set();
    cls.attr(method.ml_name) = py::reinterpret_steal<py::object>(descriptor);
}

uint32_t edgesLines(const py::object &lines)
{
    if (lines.is_none())
        return karvex::kAllLines;
    uint32_t mask = 0;
    for (const py::handle line : py::iter(lines)) {
        const QString text = qstring(line);
        const int n = py::isinstance<py::int_>(line) ? text.toInt() : -1;
        if (n < 0 || n >= karvex::kLinesPerCard)
            raise(ErrorKind::UsageError,
                  QStringLiteral("line '%1' is not a line number: lines are numbered 0 to 23")
                      .arg(text));
        mask |= 1u << n;
    }
    if (mask == 0)
        raise(ErrorKind::UsageError,
              QStringLiteral("lines names no line: give line numbers 0 to 23"));
    return mask;
}

} // namespace

PYBIND11_MODULE(_karvex, m)
{
    m.doc() = "The Karvex kit's 24-line USB I/O cards, their changes and the simulated bench.";
    catchLibraryReports();
    // The kit's own readers of numbers and lines say what is wrong in the command line's words:
    // whatever of theirs is not caught on the way is still the package's UsageError.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown)
                std::rethrow_exception(thrown);
        } catch (const UsageError &e) {
            raise(ErrorKind::UsageError, e.message);
        } catch (const Refusal &e) {
            raise(ErrorKind::Error, e.message);
        }
    });

    py::class_<Change>(m, "Change",
                       "One line's change: its new level and when it changed (the bench's time "
                       "stamp, or the time of the read that saw it on the vendor's library).")
        .def_readonly("line", &Change::line, "The line, 0 to 23.")
        .def_readonly("level", &Change::level, "Its new level, 0 or 1.")
        .def_readonly("time_ns", &Change::timeNs,
                      "When it changed, in nanoseconds of the monotonic clock "
                      "(time.monotonic_ns()).")
        .def_readonly("lines", &Change::lines, "All 24 lines after the change.")
        .def_property_readonly("edge",
                               [](const Change &c) { return c.level ? "rising" : "falling"; })
        .def("__repr__", [](const Change &c) {
            return QStringLiteral("Change(line=%1, level=%2, time_ns=%3, lines=0x%4)")
                .arg(c.line)
                .arg(c.level)
                .arg(c.timeNs)
                .arg(c.lines, 6, 16, QLatin1Char('0'))
                .toStdString();
        });

    py::class_<Watch>(m, "_Watch")
        .def("next", &Watch::next, py::arg("timeout") = py::none())
        .def("take", &Watch::take)
        .def("fileno", [](Watch &w) { return w.subscription->fileno(); });

    py::class_<PyCard> card(m, "_Card");
    card.def(py::init([](int card, bool check, bool readOnly, const std::string &language) {
                 return std::make_unique<PyCard>(card, check, readOnly,
                                                 QString::fromStdString(language));
             }),
             py::arg("card"), py::arg("check"), py::arg("read_only"), py::arg("language"))
        .def_property_readonly("number", on(&PyCard::number), "The card's number, 1 to 8.")
        .def_property_readonly("closed", on(&PyCard::closed), "Whether the card was closed.")
        .def_property_readonly("read_only", on(&PyCard::readOnly),
                               "Opened read-only: it drives nothing, every write is refused.")
        .def("close", on(&PyCard::close),
             "Closes the card: every port an input again, the card free for other programs. "
             "Safe to call again.")
        .def("line", on(&PyCard::line), py::arg("line"),
             "The level of one line (0 to 23), read now.")
        .def("set_line", on(&PyCard::setLine), py::arg("line"), py::arg("level"),
             "Drives one line of an output port at level 0 or 1 (as card[line] = level).")
        .def("set", on(&PyCard::set), py::arg("levels"),
             "Drives the lines named only, {line: level}, at once; every one must be on an "
             "output port (WriteRefused otherwise, and nothing is driven).")
        .def_property_readonly("directions", on(&PyCard::directions),
                               "The ports' directions, ports 0, 1 and 2: \"in\" or \"out\".")
        .def("set_direction", on(&PyCard::setDirection), py::arg("port"), py::arg("direction"),
             "Makes port 0, 1 or 2 an output (\"out\") or an input (\"in\"). A port that becomes "
             "an output drives the latch's share, which starts as the lines read when the card "
             "was opened without the check, and all high after the check.")
        .def_property_readonly("latch", on(&PyCard::latch),
                               "What the outputs drive, or will drive once they are outputs.")
        .def(
            "_watch",
            [](const py::object &self, const py::object &lines, bool rising, bool falling) {
                PyCard *card = cardOf(self.ptr());
                return Watch{card->subscribe(edgesLines(lines), rising, falling), card};
            },
            py::arg("lines"), py::arg("rising"), py::arg("falling"));
    g_cardType = reinterpret_cast<PyTypeObject *>(card.ptr());
    addFast(card, g_readMethod);
    addFast(card, g_writeMethod);

    m.def("_cards", [] {
        py::list out;
        for (int card = 1; card <= TKarvex::CardCount; ++card) {
#ifdef KARVEX_SIMULATED_CARDS
            if (!QSimAttached(uint32_t(card - 1)))
                continue;
            QSimHolderInfo info{};
            if (QSimHolder(uint32_t(card - 1), &info) == QSIM_HOLDER_HELD)
                out.append(py::make_tuple(card, QString::fromLocal8Bit(info.name).toStdString(),
                                          info.pid));
            else
                out.append(py::make_tuple(card, py::none(), py::none()));
#else
            // The card library tells who holds a card only to the holder: a card this program
            // has open is listed as its own, any other answers only if it opens (and closes again).
            if (PyCard::isOpen(card))
                out.append(py::make_tuple(card, std::string(program_invocation_short_name),
                                          long(::getpid())));
            else if (karvex::cardOpensBare(card))
                out.append(py::make_tuple(card, py::none(), py::none()));
#endif
        }
        return out;
    });
#ifdef KARVEX_SIMULATED_CARDS
    m.attr("_simulated") = true;
#else
    m.attr("_simulated") = false;
#endif
    // A test's way to watch the simulated bench's cards as the vendor's are watched.
    m.def("_read_at_interval", &PyCard::setReadsAtInterval, py::arg("on"));
    m.def("_open_cards", &PyCard::openCount);
    m.def("_close_all", &PyCard::closeAll);
    m.def("_at_exit", [] {
        PyCard::closeAll();
        const py::gil_scoped_release released;
        endQtThread();
    });
    defineBench(m);
}
