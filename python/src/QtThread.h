// The one thread of the package that runs a Qt event loop, for what the engines run on one (a
// recording played on its timer). Python has no Qt event loop of its own; the thread is started
// at the first need and ended when the interpreter exits.
#pragma once

#include <functional>

namespace karvex::python {

// Runs work in the Qt thread and returns once it ran; the caller must not hold the GIL.
void inQtThread(const std::function<void()> &work);
// Ends the thread (at the interpreter's exit); a later need starts it again.
void endQtThread();

} // namespace karvex::python
