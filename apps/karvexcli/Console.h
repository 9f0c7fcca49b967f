// What the verbs of `karvex` share at the terminal: results on standard output as plain lines or
// JSON lines, problems on standard error, the component's boxes as text, and a clean stop on
// Ctrl+C, SIGTERM or a deadline, so that a card is always closed rather than dropped.
#pragma once

#include <karvex/AppServices.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>

class Stopper;

class Output
{
public:
    Output(bool json, Stopper &stopper) : m_json(json), m_stopper(stopper) {}

    bool json() const { return m_json; }
    // One result: the text line, or in JSON mode the object on a line of its own. Written at
    // once, so that a reader at the other end of a pipe sees each result as it happens.
    void print(const QString &text, const QJsonObject &object);

private:
    bool m_json;
    Stopper &m_stopper;
    bool m_broken = false;
};

// Text as a terminal may be given it: what is not printable (control characters such as the
// escape that starts a terminal's commands, line breaks, invisible format characters) becomes a
// visible escape (\e, \n, \x07, \u{202e}), so that a file or an argument echoed back cannot
// retitle, clear or rearrange the terminal, nor break one line into two.
QString printable(const QString &text);

// Run first in main, before anything opens a descriptor. A standard descriptor that the caller
// left closed (karvex play 1 - <&-) would be the number the next open gets (the bench's file, a
// pipe) and be read as the input or written as the output: it is taken by /dev/null instead,
// opened so that writes fail as they would on the closed one and reads find the end at once.
void holdStandardDescriptors();
// Whether standard input was closed when the program started.
bool standardInputWasClosed();

// "1 change", "2 changes": a count and its noun, singular or plural as the count asks.
QString counted(qint64 count, const char *one, const char *many);

// The prompt a box waits with: as it is, or under --json a {"prompt": ...} line of its own.
QString promptLine(const QString &prompt);

// One line on standard error: a problem. Standard output is kept for results. What is not
// printable is quoted (printable()).
void stderrLine(const QString &line);
// One line on standard error that is no problem: a verb stopped as asked (Ctrl+C, SIGTERM). Under
// --json it is {"stopped": ...}, not an error.
void stoppedLine(const QString &line);
// From now on every line written to standard error (problems, the component's messages, log
// lines) is one JSON object instead: {"error": ...}, {"message": ...}, {"prompt": ...},
// {"stopped": ...} or {"log": ...}.
void setJsonStandardError(bool json);
bool jsonStandardError();
// One line of a long-running verb's log on standard error, which never waits for it: a line that
// standard error cannot take now (a pipe nobody reads, a terminal on hold) is dropped and
// counted, and the count is written before the next line that gets through. Lines longer than
// 4 KiB are cut there. What is not printable is quoted (printable()).
void logLine(const QString &line);

// Asks the program to stop, from a signal (SIGINT, SIGTERM: through a pipe into the event loop,
// never from inside the handler), from a deadline or from the program itself.
class Stopper : public QObject
{
    Q_OBJECT

public:
    // Installs the signal handlers; a second signal ends the program at once.
    Stopper();
    ~Stopper() override;

    void request();
    bool requested() const { return m_requested; }
    // The signal that asked to stop, 0 when none did.
    int signalNumber() const { return m_signal; }

    // Runs the event loop until a stop is requested; milliseconds >= 0 requests one then.
    void runUntilStopped(qint64 milliseconds = -1);

signals:
    void stopRequested();

private:
    void takeSignal();

    bool m_requested = false;
    int m_signal = 0;
};

// The window-less services with what the verbs need besides: the flags of the latest box (a
// warning tells a failed check from a card that gave no handle) and a hook that sees every box.
class KarvexServices : public karvex::TerminalAppServices
{
public:
    int ShowMessageBox(const QString &text, const QString &caption, uint32_t flags) override;

    uint32_t lastFlags() const { return m_lastFlags; }
    int boxCount() const { return m_boxes; }
    std::function<void(const QString &text, const QString &caption, uint32_t flags)> onBox;

private:
    uint32_t m_lastFlags = 0;
    int m_boxes = 0;
};
