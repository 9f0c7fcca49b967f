// The window pieces the programs are made of: the 1 ms timer, the form's create, close and
// destroy events, the application object's start-up and end, labels, fonts and stored values.
#include "Application.h"
#include "Forms.h"
#include "Label.h"
#include "StoredValues.h"
#include "Timer.h"
#include "WindowColours.h"
#include "WindowFonts.h"

#include <QApplication>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtMath>

// Records the order in which its properties are written.
class Recorder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int First READ First WRITE setFirst)
    Q_PROPERTY(Mode Second READ Second WRITE setSecond)

public:
    enum Mode { Off, On };
    Q_ENUM(Mode)

    int First() const { return m_first; }
    void setFirst(int v)
    {
        m_first = v;
        log << QStringLiteral("First");
    }
    Mode Second() const { return m_second; }
    void setSecond(Mode v)
    {
        m_second = v;
        log << QStringLiteral("Second");
    }

    QStringList log;

private:
    int m_first = 0;
    Mode m_second = Off;
};

// A main form as the programs write theirs: handlers wired in the constructor.
struct MainForm : TForm
{
    MainForm()
    {
        setCaption(QStringLiteral("Window caption"));
        OnCreate = [this](QObject *) {
            *log << (*reference == this && !isVisible() ? QStringLiteral("create: stored, hidden")
                                                        : QStringLiteral("create: too early"));
        };
        OnDestroy = [](QObject *) { *log << QStringLiteral("destroy"); };
    }
    static inline QStringList *log = nullptr;
    static inline MainForm **reference = nullptr;
};
MainForm *gMainForm = nullptr;

class TestWindowPieces : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // The timer ticks only with all three: enabled, an interval, a handler.
    void timerTicksOnlyWhenComplete_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<uint>("interval");
        QTest::addColumn<bool>("ticks");
        QTest::newRow("enabled, 1 ms") << true << 1u << true;
        QTest::newRow("disabled") << false << 1u << false;
        QTest::newRow("interval 0") << true << 0u << false;
    }
    void timerTicksOnlyWhenComplete()
    {
        QFETCH(bool, enabled);
        QFETCH(uint, interval);
        QFETCH(bool, ticks);
        TTimer timer;
        QVERIFY(!timer.isTicking()); // enabled but no handler yet
        timer.setEnabled(enabled);
        timer.setInterval(interval);
        int count = 0;
        timer.setOnTimer([&count](QObject *sender) {
            QVERIFY(qobject_cast<TTimer *>(sender));
            ++count;
        });
        if (ticks) {
            QTRY_VERIFY(count >= 5);
        } else {
            QTest::qWait(30);
            QCOMPARE(count, 0);
        }
    }

    void disablingStopsAtOnce()
    {
        TTimer timer;
        timer.setInterval(1);
        int count = 0;
        timer.setOnTimer([&](QObject *) {
            if (++count == 3)
                timer.setEnabled(false);
        });
        QTRY_COMPARE(count, 3);
        QTest::qWait(30);
        QCOMPARE(count, 3);

        // Turned on again it counts on; turned off from outside it stops too.
        timer.setEnabled(true);
        QTRY_VERIFY(count > 5);
        timer.setEnabled(false);
        const int stoppedAt = count;
        QTest::qWait(30);
        QCOMPARE(count, stoppedAt);
    }

    // A handler that runs a nested event loop (as a message box does) is not entered again by
    // the ticks that come due meanwhile; they are dropped, and ticking resumes afterwards.
    void ticksNeverOverlap()
    {
        TTimer timer;
        timer.setInterval(1);
        int count = 0;
        int depth = 0;
        int deepest = 0;
        int countAfterNestedLoop = -1;
        timer.setOnTimer([&](QObject *) {
            ++count;
            deepest = std::max(deepest, ++depth);
            if (count == 1) {
                QEventLoop nested;
                QTimer::singleShot(40, &nested, &QEventLoop::quit);
                nested.exec();
                countAfterNestedLoop = count;
            }
            --depth;
        });
        QTRY_VERIFY(count >= 5);
        QCOMPARE(countAfterNestedLoop, 1);
        QCOMPARE(deepest, 1);
    }

    // Destroying the timer while it runs, or from its own handler, and replacing the handler
    // from inside it, leave nothing behind that a later tick could touch (checked under ASan).
    void destroyedOrRewiredWhileTicking()
    {
        auto *timer = new TTimer;
        timer->setInterval(1);
        int count = 0;
        timer->setOnTimer([&count, timer](QObject *) {
            if (++count == 2)
                delete timer;
        });
        QTRY_COMPARE(count, 2);
        QTest::qWait(20);
        QCOMPARE(count, 2);

        TTimer rewired;
        rewired.setInterval(1);
        QList<int> seen;
        const QString big(1000, u'x'); // a capture the handler owns on the heap
        rewired.setOnTimer([&, big](QObject *) {
            seen << int(big.size());
            rewired.setOnTimer([&](QObject *) { seen << 0; });
        });
        QTRY_VERIFY(seen.size() >= 3);
        QCOMPARE(seen.first(), 1000);
        QCOMPARE(seen.last(), 0);

        auto *running = new TTimer;
        running->setInterval(1);
        running->setOnTimer([](QObject *) {});
        QTest::qWait(5);
        delete running;
        QTest::qWait(10);
    }

    void closeAction_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("closes");
        QTest::newRow("caHide closes") << int(TForm::caHide) << true;
        QTest::newRow("caNone keeps the form open") << int(TForm::caNone) << false;
    }
    void closeAction()
    {
        QFETCH(int, action);
        QFETCH(bool, closes);
        FormPtr<TForm> form = createForm<TForm>();
        TForm::TCloseAction offered = TForm::caNone;
        form->OnClose = [&](QObject *sender, TForm::TCloseAction &Action) {
            QCOMPARE(sender, form.get());
            offered = Action;
            Action = TForm::TCloseAction(action);
        };
        QSignalSpy closed(form.get(), &TForm::closed);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(form->close(), closes);
        QCOMPARE(offered, TForm::caHide);
        QCOMPARE(form->isVisible(), !closes);
        QCOMPARE(closed.size(), closes ? 1 : 0);
    }

    // The create event runs once, after construction; the destroy event runs once, first in the
    // destruction, while the form's controls still exist.
    void createAndDestroyEvents()
    {
        struct Form : TForm
        {
            TLabel *label = new TLabel(this);
            QStringList *log = nullptr;
        };
        QStringList log;
        QPointer<TLabel> label;
        {
            auto *raw = new Form;
            raw->log = &log;
            label = raw->label;
            raw->OnCreate = [&](QObject *) { log << QStringLiteral("create"); };
            raw->OnDestroy = [&, raw](QObject *) {
                log << (raw->label == label && label ? QStringLiteral("destroy, label alive")
                                                     : QStringLiteral("destroy, label gone"));
            };
            FormPtr<Form> form(raw);
            form->DoCreate();
            form->DoCreate();
            form->DoDestroy();
        }
        QCOMPARE(log, QStringList({"create", "destroy, label alive"}));
        QVERIFY(label.isNull());
    }

    // Start-up and end as the programs do it: the reference is set and the create event has run
    // before the form is shown; Run returns once the main form has closed, destroys it (destroy
    // event first) and clears the reference.
    void applicationRunsTheMainForm()
    {
        int argc = 1;
        char name[] = "tst";
        char *argv[] = {name, nullptr};
        TApplication app(argc, argv);
        app.Initialize();
        app.setTitle(QStringLiteral("Lumo Test - Title"));
        QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("Lumo Test - Title"));

        QStringList log;
        MainForm::log = &log;
        MainForm::reference = &gMainForm;
        app.CreateForm(gMainForm);
        QCOMPARE(app.MainForm(), gMainForm);
        QCOMPARE(log, QStringList{"create: stored, hidden"});

        TForm *shown = gMainForm;
        QTimer::singleShot(0, shown, [&] {
            log << (shown->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"));
            QCOMPARE(shown->windowTitle(), QStringLiteral("Window caption"));
            shown->close();
        });
        app.Run();
        QCOMPARE(log, QStringList({"create: stored, hidden", "shown", "destroy"}));
        QCOMPARE(gMainForm, nullptr);
        QCOMPARE(app.MainForm(), nullptr);
        QApplication::setQuitOnLastWindowClosed(true);
    }

    // The families the windows name resolve to real fonts at the exact pixel size.
    void fontsResolve_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("Tahoma 11") << "Tahoma" << 11 << false << "Tahoma";
        QTest::newRow("Arial bold 29") << "Arial" << 29 << true << "Liberation Sans";
        QTest::newRow("Arial bold 13") << "Arial" << 13 << true << "Liberation Sans";
    }
    void fontsResolve()
    {
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        QFETCH(QString, resolved);
        const QFontInfo info(windowFont(family, pixelSize, bold));
        QCOMPARE(info.family(), resolved);
        QCOMPARE(info.pixelSize(), pixelSize);
        QCOMPARE(info.bold(), bold);
    }

    // A label draws its text in the window-text colour from its top-left corner and nothing
    // else: the form's colour shows around the glyphs.
    void labelDrawsOnlyItsText()
    {
        FormPtr<TForm> form = createForm<TForm>();
        form->setClientSize(200, 60);
        form->setColor(clBtnFace);
        auto *label = new TLabel(form.get());
        label->setGeometry(10, 10, 150, 40);
        label->setFont(windowFont(QStringLiteral("Arial"), 13, true));
        label->setText(QStringLiteral("<b>&Bit 0"));
        QCOMPARE(label->text(), QStringLiteral("<b>&Bit 0"));
        const QImage image = form->grab().toImage();
        const QImage inLabel = image.copy(label->geometry());
        int dark = 0;
        int darkBelowText = 0;
        for (int y = 0; y < inLabel.height(); ++y)
            for (int x = 0; x < inLabel.width(); ++x)
                if (qGray(inLabel.pixel(x, y)) < 60) {
                    ++dark;
                    if (y >= 20)
                        ++darkBelowText;
                }
        QVERIFY(dark > 20);
        QCOMPARE(darkBelowText, 0); // top-aligned: 13 px text stays in the top rows
        // No frame and no fill of its own around the text.
        QCOMPARE(inLabel.pixel(inLabel.width() - 1, inLabel.height() - 1), clBtnFace);
        QCOMPARE(inLabel.pixel(inLabel.width() - 1, 0), clBtnFace);
    }

    // A caption is never cut: a label too small for its text grows to the right and down, one
    // large enough keeps its place, and a bigger font grows it again.
    void labelGrowsToShowItsCaption()
    {
        FormPtr<TForm> form = createForm<TForm>();
        auto *label = new TLabel(form.get());
        label->setFont(windowFont(QStringLiteral("Arial"), 13, true));
        label->setGeometry(20, 30, 200, 40);
        label->setText(QStringLiteral("Bit 0"));
        QCOMPARE(label->geometry(), QRect(20, 30, 200, 40));

        label->setGeometry(20, 30, 10, 5);
        const QFontMetricsF small(label->font());
        QCOMPARE(label->geometry(),
                 QRect(20, 30, qCeil(small.horizontalAdvance("Bit 0")), qCeil(small.height())));
        // Less than a pixel short (font rounding): the place is kept.
        const int snug = qCeil(small.horizontalAdvance("Bit 0")) - 1;
        label->setGeometry(20, 30, snug, 40);
        QCOMPARE(label->geometry(), QRect(20, 30, snug, 40));

        label->setFont(windowFont(QStringLiteral("Arial"), 29, true));
        const QFontMetricsF large(label->font());
        QCOMPARE(label->width(), qCeil(large.horizontalAdvance("Bit 0")));
        QCOMPARE(label->pos(), QPoint(20, 30));
    }

    void storedValuesApplyInOrderThroughSetters()
    {
        Recorder r;
        applyStoredValues(&r, {{"Second", QStringLiteral("On")}, {"First", 7}});
        QCOMPARE(r.log, QStringList({"Second", "First"}));
        QCOMPARE(r.Second(), Recorder::On);
        QCOMPARE(r.First(), 7);
    }
};

QTEST_MAIN(TestWindowPieces)
#include "tst_windowpieces.moc"
