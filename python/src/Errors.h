// The package's exceptions, raised from C++: every refusal becomes one of the classes of
// karvex._errors, carrying the card service's text, so that a caller branches on the kind and
// shows the text as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <QString>

namespace karvex::python {

// The exception classes as karvex._errors names them.
enum class ErrorKind { Error, NoCard, CardHeld, CheckFailed, CardPulled, WriteRefused, UsageError };

// Raises the kind with the message (and, for CardHeld, the holder's name and pid); never returns.
[[noreturn]] void raise(ErrorKind kind, const QString &message);
[[noreturn]] void raiseHeld(const QString &message, const QString &program, long pid);
// The same, with the card component's own message, when it gave one, as component_message.
[[noreturn]] void raiseWithComponent(ErrorKind kind, const QString &message,
                                     const QString &componentMessage, const QString &program = {},
                                     long pid = 0);

// Python's text for a Python string.
QString qstring(const pybind11::handle &text);

// Waits in slices while the GIL is let go, and runs Python's signal handlers between them, so
// that Ctrl+C raises KeyboardInterrupt within a slice. Throws error_already_set when a handler
// raised.
void checkSignals();
constexpr int kSignalSliceMs = 20;

} // namespace karvex::python
