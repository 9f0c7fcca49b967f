#include "Application.h"

#include "MessageBoxServices.h"
#include "WindowFonts.h"

#include <QApplication>
#include <QStyleFactory>

TApplication::TApplication(int &argc, char **argv)
{
    if (!QCoreApplication::instance())
        m_ownApp = std::make_unique<QApplication>(argc, argv);
    setDefaultAppServices(&MessageBoxServices::instance());
}

TApplication::~TApplication()
{
    if (m_mainForm) {
        m_mainForm->Free();
        m_clearMainReference();
    }
    setDefaultAppServices(nullptr);
}

void TApplication::Initialize()
{
    // One style everywhere, so that the windows' controls have the same size on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The program ends when its main form closes, not when its last window does: a message box
    // shown before the main form would otherwise end it.
    QApplication::setQuitOnLastWindowClosed(false);
    registerWindowFonts();
}

QString TApplication::Title() const
{
    return QCoreApplication::applicationName();
}

void TApplication::setTitle(const QString &title)
{
    // The application name, not the display name: Qt appends a display name to every window
    // title, and the programs' windows carry their own captions.
    QCoreApplication::setApplicationName(title);
}

void TApplication::adopt(TForm *form, std::function<void()> clearReference)
{
    const bool first = !m_mainForm;
    if (first) {
        m_mainForm = form;
        m_clearMainReference = std::move(clearReference);
        QObject::connect(form, &TForm::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    form->DoCreate();
}

void TApplication::Run()
{
    if (!m_mainForm)
        return;
    m_mainForm->show();
    QApplication::exec();
    TForm *form = m_mainForm;
    m_mainForm = nullptr;
    form->Free();
    m_clearMainReference();
}
