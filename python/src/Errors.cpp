// Python's headers before Qt's: Qt's "slots" keyword would otherwise rename a field of theirs.
#include <pybind11/pybind11.h>

#include "Errors.h"

namespace py = pybind11;

namespace karvex::python {

namespace {

// Maps each kind to its class name in karvex._errors; Error, and any value the switch does not
// name, falls back to "Error".
const char *className(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::NoCard:
        return "NoCard";
    case ErrorKind::CardHeld:
        return "CardHeld";
    case ErrorKind::CheckFailed:
        return "CheckFailed";
    case ErrorKind::CardPulled:
        return "CardPulled";
    case ErrorKind::WriteRefused:
        return "WriteRefused";
    case ErrorKind::UsageError:
        return "UsageError";
    case ErrorKind::Error:
        break;
    }
    return "Error";
}

py::object none(const QString &text)
{
    // Empty text becomes Python None, so component_message is None when the component gave no
    // message of its own.
    return text.isEmpty() ? py::object(py::none()) : py::object(py::str(text.toStdString()));
}

} // namespace

void raiseWithComponent(ErrorKind kind, const QString &message, const QString &componentMessage,
                        const QString &program, long pid)
{
    const py::object cls = py::module_::import("karvex._errors").attr(className(kind));
    py::object error;
    // Only CardHeld's class is built with the holder's program and pid as extra arguments; every
    // other class takes the message alone.
    if (kind == ErrorKind::CardHeld)
        error = cls(message.toStdString(), program.toStdString(), pid);
    else
        error = cls(message.toStdString());
    error.attr("component_message") = none(componentMessage);
    // Sets the built instance as the pending Python error, then throws error_already_set so
    // pybind11 hands exactly that exception to the caller.
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

void raise(ErrorKind kind, const QString &message)
{
    raiseWithComponent(kind, message, {});
}

void raiseHeld(const QString &message, const QString &program, long pid)
{
    raiseWithComponent(ErrorKind::CardHeld, message, {}, program, pid);
}

QString qstring(const py::handle &text)
{
    return QString::fromStdString(py::str(text).cast<std::string>());
}

void checkSignals()
{
    // PyErr_CheckSignals runs Python's pending signal handlers; a nonzero result means one raised,
    // and its exception is already set.
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

} // namespace karvex::python
