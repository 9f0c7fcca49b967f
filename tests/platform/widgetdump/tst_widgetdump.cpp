// The widget dump: what a snapshot says about a window and its controls, and that the signal
// handler exists only when KARVEX_WIDGET_DUMP asks for it and then answers SIGUSR1.
#include <karvex/Button.h>
#include <karvex/Panel.h>
#include <karvex/RadioGroup.h>
#include <karvex/WidgetDump.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// Checks the widget dump: karvex::widgetSnapshot turns the shown windows and their visible
// controls into JSON, and installWidgetDumpFromEnvironment writes such snapshots to a file on
// SIGUSR1. The helpers parse the JSON, index a window's widgets by objectName and build geometry
// arrays. The first test builds a form of the program's own controls and plain Qt widgets and
// reads back each control's text, mark, state and screen rectangle. The second sets and unsets the
// environment variable and watches the signal disposition and the file that appears.
QJsonObject parsed(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Bad input is only warned about; the empty object that comes back then makes the caller's
    // comparisons fail.
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON: %s", qPrintable(error.errorString()));
    return document.object();
}

// The window's widgets by objectName.
QHash<QString, QJsonObject> byName(const QJsonObject &window)
{
    // QHash::insert replaces, so when two widgets share an objectName only the one listed last is
    // kept, and unnamed widgets all land under the empty string.
    QHash<QString, QJsonObject> widgets;
    for (const QJsonValue &value : window[QStringLiteral("widgets")].toArray())
        widgets.insert(value[QStringLiteral("objectName")].toString(), value.toObject());
    return widgets;
}

// Geometry in the snapshot is an array of x, y, width and height, in that order.
QJsonArray rect(int x, int y, int w, int h)
{
    return {x, y, w, h};
}

// Every widget the first test looks up is made through here, so byName can find it by this name.
template <class W> W *named(QWidget *parent, const char *name)
{
    auto *widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace

class TestWidgetDump : public QObject
{
    Q_OBJECT

private slots:
    // Each control as a user sees it: its words, its mark, whether it can be used and where it
    // is on the screen. Hidden controls and hidden windows are left out.
    void describesWhatIsShown()
    {
        QWidget form;
        form.setObjectName(QStringLiteral("Form"));
        form.setWindowTitle(QStringLiteral("A form"));
        form.setGeometry(100, 50, 300, 200);

        auto *button = named<TButton>(&form, "Open");
        // The single ampersand is a mnemonic and the doubled one a literal, so the dump is
        // expected to show "Karte- Öffnen & mehr".
        button->setText(QStringLiteral("Karte- &Öffnen && mehr"));
        button->setGeometry(10, 10, 150, 25);
        auto *panel = named<TPanel>(&form, "State");
        panel->setCaption(QStringLiteral("Karte offen"));
        panel->setGeometry(10, 40, 150, 30);
        auto *group = named<TRadioGroup>(&form, "Mode");
        group->setCaption(QStringLiteral(" Funktion "));
        group->setItems({QStringLiteral("USER"), QStringLiteral("AUTO")});
        group->setItemIndex(1);
        group->setGeometry(170, 10, 120, 100);
        auto *plug = named<QCheckBox>(&form, "Plug");
        plug->setText(QStringLiteral("Plugged in"));
        plug->setChecked(true);
        plug->setGeometry(10, 80, 100, 20);
        auto *mark = named<QLabel>(&form, "Mark");
        mark->setTextFormat(Qt::RichText);
        mark->setText(QStringLiteral("Port 0 \u00b7 <b style=\"color:#b00000\">OUT</b>"));
        mark->setGeometry(10, 110, 150, 20);
        auto *field = named<QLineEdit>(&form, "Field");
        field->setText(QStringLiteral("00FF00"));
        field->setEnabled(false);
        field->setGeometry(10, 140, 100, 25);
        auto *secret = named<QLineEdit>(&form, "Secret");
        secret->setEchoMode(QLineEdit::Password);
        secret->setText(QStringLiteral("hidden"));
        secret->setGeometry(120, 140, 100, 25);
        // Hidden while its parent is shown; it must not appear in the widget list.
        named<QLabel>(&form, "Hidden")->hide();

        // Never shown, so the snapshot must still hold exactly one window.
        QWidget hiddenWindow;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Focus comes only once the window is active, hence the retry before the snapshot is
        // taken.
        button->setFocus();
        QTRY_VERIFY(button->hasFocus());

        // The number passed in comes back unchanged as the snapshot's sequence field.
        const QJsonObject snapshot = parsed(karvex::widgetSnapshot(7));
        QCOMPARE(snapshot[QStringLiteral("sequence")].toInt(), 7);
        QCOMPARE(snapshot[QStringLiteral("pid")].toInteger(), QCoreApplication::applicationPid());
        const QJsonArray windows = snapshot[QStringLiteral("windows")].toArray();
        QCOMPARE(windows.size(), 1);
        const QJsonObject window = windows[0].toObject();
        QCOMPARE(window[QStringLiteral("title")].toString(), QStringLiteral("A form"));
        QCOMPARE(window[QStringLiteral("geometry")].toArray(), rect(100, 50, 300, 200));

        const auto widgets = byName(window);
        QVERIFY(!widgets.contains(QStringLiteral("Hidden")));
        const QJsonObject open = widgets[QStringLiteral("Open")];
        QCOMPARE(open[QStringLiteral("class")].toString(), QStringLiteral("TButton"));
        QCOMPARE(open[QStringLiteral("text")].toString(), QStringLiteral("Karte- Öffnen & mehr"));
        // Screen coordinates, not parent ones: the form at 100,50 plus the button's 10,10 gives
        // 110,60.
        QCOMPARE(open[QStringLiteral("geometry")].toArray(), rect(110, 60, 150, 25));
        QVERIFY(open[QStringLiteral("focus")].toBool());
        QVERIFY(!open.contains(QStringLiteral("checked")));
        QCOMPARE(widgets[QStringLiteral("State")][QStringLiteral("text")].toString(),
                 QStringLiteral("Karte offen"));
        // The group's caption exactly as given, its items as radio buttons inside it.
        QCOMPARE(widgets[QStringLiteral("Mode")][QStringLiteral("text")].toString(),
                 QStringLiteral(" Funktion "));
        // Scans the flat list rather than byName, because the group's radio buttons carry no
        // objectName; a checked one is marked with a trailing asterisk.
        QStringList items;
        for (const QJsonValue &w : window[QStringLiteral("widgets")].toArray())
            if (w[QStringLiteral("class")].toString() == QStringLiteral("QRadioButton"))
                items << w[QStringLiteral("text")].toString() +
                             (w[QStringLiteral("checked")].toBool() ? QStringLiteral("*")
                                                                    : QString());
        QCOMPARE(items, QStringList({QStringLiteral("USER"), QStringLiteral("AUTO*")}));
        QVERIFY(widgets[QStringLiteral("Plug")][QStringLiteral("checked")].toBool());
        // The rich text comes out with its tags removed and the middle dot kept.
        QCOMPARE(widgets[QStringLiteral("Mark")][QStringLiteral("text")].toString(),
                 QStringLiteral("Port 0 \u00b7 OUT"));
        const QJsonObject fieldShown = widgets[QStringLiteral("Field")];
        QCOMPARE(fieldShown[QStringLiteral("text")].toString(), QStringLiteral("00FF00"));
        QVERIFY(!fieldShown[QStringLiteral("enabled")].toBool());
        // A password field reports an empty text rather than what was typed.
        QCOMPARE(widgets[QStringLiteral("Secret")][QStringLiteral("text")].toString(), QString());
    }

    // Without the variable no handler is installed (SIGUSR1 keeps its default action); with it,
    // the file appears at once (sequence 0) and every signal brings a newer snapshot.
    void answersTheSignalOnlyWhenAsked()
    {
        // With the variable absent the call returns false and must leave SIGUSR1 at its default
        // action.
        qunsetenv(karvex::WidgetDumpVariable);
        QVERIFY(!karvex::installWidgetDumpFromEnvironment());
        // Zeroed so the comparison reads only what sigaction filled in.
        struct sigaction current
        {
        };
        QCOMPARE(sigaction(SIGUSR1, nullptr, &current), 0);
        QVERIFY(current.sa_handler == SIG_DFL);

        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("dump.json"));
        // The variable names the file the snapshots are written to.
        qputenv(karvex::WidgetDumpVariable, QFile::encodeName(path));
        QWidget form;
        form.setWindowTitle(QStringLiteral("Dumped"));
        form.show();
        QVERIFY(karvex::installWidgetDumpFromEnvironment());
        // Calling again still returns true and keeps the handler in place.
        QVERIFY(karvex::installWidgetDumpFromEnvironment()); // a second call adds nothing
        QCOMPARE(sigaction(SIGUSR1, nullptr, &current), 0);
        QVERIFY(current.sa_handler != SIG_DFL);

        // A missing or unreadable file gives an empty object, whose sequence reads as -1, so
        // QTRY_COMPARE keeps polling instead of failing at once.
        const auto read = [&path] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? parsed(file.readAll()) : QJsonObject();
        };
        // Installing writes a first snapshot with sequence 0 straight away, before any signal.
        QCOMPARE(read()[QStringLiteral("sequence")].toInt(-1), 0);
        for (int sequence = 1; sequence <= 2; ++sequence) {
            // Each raise must lead to a file whose sequence has gone up by one: 1, then 2.
            QCOMPARE(raise(SIGUSR1), 0);
            QTRY_COMPARE(read()[QStringLiteral("sequence")].toInt(-1), sequence);
        }
        const QJsonArray windows = read()[QStringLiteral("windows")].toArray();
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows[0][QStringLiteral("title")].toString(), QStringLiteral("Dumped"));
        // Only the file itself: the temporary file it is written through is renamed over it.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
                 QStringList{QStringLiteral("dump.json")});
        // Clears the variable so that the environment ends up as this test found it.
        qunsetenv(karvex::WidgetDumpVariable);
    }
};

QTEST_MAIN(TestWidgetDump)
#include "tst_widgetdump.moc"
