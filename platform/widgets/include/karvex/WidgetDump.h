// A look into a running program's windows from outside, for tests that drive the programs with
// real input events: with KARVEX_WIDGET_DUMP=PATH set, the program writes on SIGUSR1 a JSON
// snapshot of its visible windows and their visible controls (what each shows, whether it is
// enabled and where it is on the screen) to PATH. Without the variable nothing is installed.
#pragma once

#include <QByteArray>
#include <QString>

namespace karvex {

// The environment variable that names the snapshot file.
inline constexpr char WidgetDumpVariable[] = "KARVEX_WIDGET_DUMP";

// When KARVEX_WIDGET_DUMP names a file: installs the SIGUSR1 handler and writes a first snapshot
// (sequence 0), so that once the file exists the program takes the signal. Call once the
// QApplication exists; later calls do nothing. Returns whether the dump is on.
bool installWidgetDumpFromEnvironment();

// The snapshot as JSON: {"sequence": N, "pid": P, "windows": [{"title", "class", "objectName",
// "geometry", "active", "widgets": [...]}]}; each widget has "class", "objectName", "text",
// "enabled", "geometry" ([x, y, width, height] on the screen), "checked" when it can be checked
// and "focus" when it has the keyboard.
QByteArray widgetSnapshot(quint64 sequence);

// Writes the snapshot to a file beside `path` and renames it over `path`, so that a reader
// never sees half of one. Returns whether it was written.
bool writeWidgetSnapshot(const QString &path, quint64 sequence);

} // namespace karvex
