/*
 * Writes a JSON snapshot of the program's visible windows and their visible widgets to the file
 * named by an environment variable, each time SIGUSR1 arrives. Each widget entry gives its class,
 * object name, shown text, enabled state and screen geometry, plus its checked state and focus
 * where they apply. The signal handler only writes a byte into a non-blocking pipe. A socket
 * notifier on the pipe's read end then runs in the event loop, drains the pipe and writes the next
 * numbered snapshot. Installing needs the QApplication and happens at most once.
 */
#include <karvex/WidgetDump.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTextDocumentFragment>
#include <QWidget>

#ifdef __linux__
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// What a mnemonic caption shows: "&Open" reads "Open", "&&" reads "&".
QString withoutMnemonic(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A '&' followed by another character is dropped and that character kept, so "Save &&
        // &Quit" reads "Save & Quit"; a trailing '&' stays as written.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

QString labelText(const QLabel *label)
{
    const QString text = label->text();
    // An AutoText label whose text Qt takes for markup is read as HTML too, so the snapshot holds
    // the words shown, not the tags.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    return rich ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

// The words a user reads on the widget. The kit's own widgets keep theirs in a Caption or Text
// property; Qt's keep it where each class does.
QString shownText(const QWidget *widget)
{
    // Caption is looked up before Text, and the first published one wins even when its value is
    // empty.
    for (const char *name : {"Caption", "Text"}) {
        const QMetaObject *meta = widget->metaObject();
        const int index = meta->indexOfProperty(name);
        if (index >= 0)
            return meta->property(index).read(widget).toString();
    }
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        return labelText(label);
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        return withoutMnemonic(button->text());
    if (const auto *field = qobject_cast<const QLineEdit *>(widget))
        return field->echoMode() == QLineEdit::Normal ? field->text() : QString();
    if (const auto *group = qobject_cast<const QGroupBox *>(widget))
        return withoutMnemonic(group->title());
    return QString();
}

QJsonArray screenRect(const QWidget *widget)
{
    // The position is on the screen, so widgets of different windows can be compared; width and
    // height are the widget's own.
    const QPoint topLeft = widget->mapToGlobal(QPoint(0, 0));
    return {topLeft.x(), topLeft.y(), widget->width(), widget->height()};
}

QJsonObject describe(const QWidget *widget)
{
    QJsonObject object{
        {QStringLiteral("class"), QString::fromLatin1(widget->metaObject()->className())},
        {QStringLiteral("objectName"), widget->objectName()},
        {QStringLiteral("text"), shownText(widget)},
        {QStringLiteral("enabled"), widget->isEnabled()},
        {QStringLiteral("geometry"), screenRect(widget)}};
    // The "checked" key appears only for checkable buttons and group boxes, so its absence means
    // not checkable rather than unchecked.
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget);
        button && button->isCheckable())
        object.insert(QStringLiteral("checked"), button->isChecked());
    if (const auto *group = qobject_cast<const QGroupBox *>(widget); group && group->isCheckable())
        object.insert(QStringLiteral("checked"), group->isChecked());
    if (widget->hasFocus())
        object.insert(QStringLiteral("focus"), true);
    return object;
}

// The window's visible widgets, parents before their children.
void addVisibleChildren(const QWidget *parent, QJsonArray &out)
{
    for (const QObject *child : parent->children()) {
        const auto *widget = qobject_cast<const QWidget *>(child);
        // A widget that is a window itself is listed among the top-level windows instead; a hidden
        // widget is skipped together with all its children.
        if (!widget || widget->isWindow() || !widget->isVisible())
            continue;
        out.append(describe(widget));
        addVisibleChildren(widget, out);
    }
}

#ifdef __linux__
// The handler only wakes the event loop through a pipe: nothing else is safe in it.
int wakeWriteEnd = -1;

void onDumpSignal(int)
{
    // errno is restored because write may change it and the interrupted code may be reading it.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeWriteEnd, &byte, 1);
    errno = saved;
}
#endif

} // namespace

QByteArray karvex::widgetSnapshot(quint64 sequence)
{
    QJsonArray windows;
    for (const QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        QJsonArray widgets;
        addVisibleChildren(window, widgets);
        windows.append(QJsonObject{
            {QStringLiteral("class"), QString::fromLatin1(window->metaObject()->className())},
            {QStringLiteral("objectName"), window->objectName()},
            {QStringLiteral("title"), window->windowTitle()},
            {QStringLiteral("geometry"), screenRect(window)},
            {QStringLiteral("active"), window->isActiveWindow()},
            {QStringLiteral("widgets"), widgets}});
    }
    // A reader tells a fresh snapshot from the last one by its sequence; the snapshot written at
    // install time has sequence 0.
    const QJsonObject snapshot{{QStringLiteral("sequence"), qint64(sequence)},
                               {QStringLiteral("pid"), QCoreApplication::applicationPid()},
                               {QStringLiteral("windows"), windows}};
    // Compact JSON keeps the whole snapshot on one line, and the file ends with one newline.
    return QJsonDocument(snapshot).toJson(QJsonDocument::Compact);
}

bool karvex::writeWidgetSnapshot(const QString &path, quint64 sequence)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a reader
    // never sees half a snapshot; a failed write makes commit return false.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(widgetSnapshot(sequence));
    file.write("\n");
    return file.commit();
}

// SIGUSR1 is the trigger, so the dump exists where there are such signals.
bool karvex::installWidgetDumpFromEnvironment()
{
#ifndef __linux__
    return false;
#else
    static bool installed = false;
    // A second call returns true without touching the pipe or the handler; a failed install leaves
    // the flag false, so a later call tries again.
    if (installed)
        return true;
    const QString path = qEnvironmentVariable(WidgetDumpVariable);
    if (path.isEmpty() || !qApp)
        return false;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("%s: no pipe for the snapshot signal", WidgetDumpVariable);
        return false;
    }
    // The handler can only reach globals, so the write end is kept here; the read end lives in the
    // notifier's lambda.
    wakeWriteEnd = ends[1];
    auto *notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [path, readEnd = ends[0]] {
        // Counts across every signal for the life of the process: the first signal writes sequence
        // 1.
        static quint64 sequence = 0;
        // Signals that came together are answered by one snapshot.
        char bytes[64];
        // The pipe is non-blocking, so read returns -1 once it is empty and the loop ends without
        // waiting.
        while (::read(readEnd, bytes, sizeof bytes) > 0) {
        }
        if (!writeWidgetSnapshot(path, ++sequence))
            qWarning("%s: could not write %s", WidgetDumpVariable, qPrintable(path));
    });

    struct sigaction action
    {
    };
    action.sa_handler = onDumpSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) {
        qWarning("%s: could not take SIGUSR1", WidgetDumpVariable);
        // On failure the notifier and both pipe ends go, and the write end is reset so that
        // nothing writes to a closed descriptor.
        delete notifier;
        ::close(ends[0]);
        ::close(ends[1]);
        wakeWriteEnd = -1;
        return false;
    }
    installed = true;
    // The file appears once the signal is taken: a test waits for it before its first signal.
    writeWidgetSnapshot(path, 0);
    return true;
#endif
}
