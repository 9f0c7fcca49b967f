// Forms and the application object: the close action, the create and destroy events, and a
// program's start-up and end around its main form.
#include <karvex/Application.h>
#include <karvex/Forms.h>
#include <karvex/Label.h>

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace karvex;

namespace {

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

} // namespace

class TestForms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    void closeAction_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<int>("closedSignals");
        QTest::newRow("caHide closes") << int(TForm::caHide) << true << 1;
        QTest::newRow("caNone keeps the form open") << int(TForm::caNone) << false << 0;
    }
    void closeAction()
    {
        QFETCH(int, action);
        QFETCH(bool, closes);
        QFETCH(int, closedSignals);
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
        QCOMPARE(closed.size(), closedSignals);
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
};

QTEST_MAIN(TestForms)
#include "tst_forms.moc"
