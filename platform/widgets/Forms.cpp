#include <karvex/Forms.h>

#include <karvex/Component.h>
#include <karvex/WindowColours.h>

#include <QCloseEvent>
#include <QPalette>

using namespace karvex;

TForm::TForm(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setColor(clBtnFace);
    setBorderIcons(biSystemMenu | biMinimize | biMaximize);
}

TForm::~TForm()
{
    // Reached without Free (a bare delete, or a parent going): the derived window is gone
    // already, so its components go first and quietly.
    TComponent::FreeOwnedComponents(this, false);
}

void TForm::setColor(QRgb color)
{
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor::fromRgb(color));
    setPalette(p);
    setAutoFillBackground(true);
}

QRgb TForm::Color() const
{
    return palette().color(QPalette::Window).rgb();
}

void TForm::setBorderIcons(TBorderIcons icons)
{
    m_borderIcons = icons;
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (icons.testFlag(biSystemMenu))
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (icons.testFlag(biMinimize))
        flags |= Qt::WindowMinimizeButtonHint;
    if (icons.testFlag(biMaximize))
        flags |= Qt::WindowMaximizeButtonHint;
    setWindowFlags(flags);
}

void TForm::DoCreate()
{
    if (m_created)
        return;
    m_created = true;
    if (OnCreate)
        OnCreate(this);
}

void TForm::DoDestroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    if (OnDestroy)
        OnDestroy(this);
}

void TForm::Free()
{
    DoDestroy();
    // The components go while the window is still whole: their last window messages (a timer
    // tick, say) may still reach it and its handlers.
    TComponent::FreeOwnedComponents(this, true);
    delete this;
}

void TForm::closeEvent(QCloseEvent *event)
{
    TCloseAction action = caHide;
    if (OnClose)
        OnClose(this, action);
    if (action == caNone) {
        event->ignore();
        return;
    }
    event->accept();
    emit closed();
}
