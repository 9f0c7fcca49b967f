#include <karvex/MessageBoxServices.h>

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QThread>

namespace karvex {

namespace {

QMessageBox::Icon iconOf(uint32_t flags)
{
    switch (flags & karvex::BoxFlag::IconMask) {
    case karvex::BoxFlag::IconError:
        return QMessageBox::Critical;
    case karvex::BoxFlag::IconQuestion:
        return QMessageBox::Question;
    case karvex::BoxFlag::IconWarning:
        return QMessageBox::Warning;
    case karvex::BoxFlag::IconInformation:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

// Boxes belong to the active window (or stand alone before one is shown) and block input to
// every window of the program until closed.
void showModal(QMessageBox::Icon icon, const QString &caption, const QString &text)
{
    QMessageBox box(icon, caption, plainLines(text), QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    // The button says OK and nothing else: some desktop themes add a picture to it.
    if (QAbstractButton *ok = box.button(QMessageBox::Ok))
        ok->setIcon(QIcon());
    box.exec();
}

} // namespace

int MessageBoxServices::ShowMessageBox(const QString &text, const QString &caption, uint32_t flags)
{
    showModal(iconOf(flags), plainLines(caption), text);
    return karvex::BoxResult::Ok;
}

void MessageBoxServices::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void MessageBoxServices::Sleep(uint32_t milliseconds)
{
    QThread::msleep(milliseconds);
}

void MessageBoxServices::ShowMessage(const QString &text)
{
    showModal(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text);
}

MessageBoxServices &MessageBoxServices::instance()
{
    static MessageBoxServices services;
    return services;
}

} // namespace karvex

// A program with its own QApplication gets the message boxes as soon as it links the window layer,
// without a line of its own: this object registers them when the program starts, and the
// library's CMake target names this symbol to the linker, so that the object is part of every
// program that links the library, even one that calls nothing in it.
extern "C" {
extern int karvex_window_services;
int karvex_window_services =
    (karvex::setWindowAppServices(&karvex::MessageBoxServices::instance()), 1);
}
