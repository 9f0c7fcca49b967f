// A switch of the application object for measuring and testing it, out of the programs' reach:
// the tick-rate benchmark runs the programs as they were before, and the tests check both ways.
#pragma once

namespace karvex {

// How the windows' pictures reach an X server: through the program's connection to it (the
// default here) or through shared memory segments (Qt's own default). Takes effect for the
// QApplication that the next TApplication creates; call it before that.
void setXSharedMemory(bool on);

} // namespace karvex
