// The simulated bench from Python: the actions of `karvex bench` and `karvex play`, with their
// rules and their texts, on the bench this process works on. Built against the vendor's library,
// which has no bench, the module has none of them.
#pragma once

#include <pybind11/pybind11.h>

#include <QString>

namespace karvex::python {

// Sends the card library's one-line reports to the exceptions instead of standard error.
void catchLibraryReports();
// The card library's latest line since it was last taken (empty when it said nothing), taken.
QString takeLibraryReport();

void defineBench(pybind11::module_ &module);

} // namespace karvex::python
