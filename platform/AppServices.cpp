#include "AppServices.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>
#include <QThread>
#include <QWidget>

namespace {

// Boxes belong to the active window (or stand alone before one is shown) and block input to
// every window of the program until closed.
class QtAppServices final : public AppServices
{
public:
    int MessageBox(const QString &text, const QString &caption, uint32_t flags) override
    {
        QMessageBox box(iconOf(flags), plainLines(caption), plainLines(text), QMessageBox::Ok,
                        QApplication::activeWindow());
        box.setTextFormat(Qt::PlainText);
        box.setWindowModality(Qt::ApplicationModal);
        plainBox(box);
        box.exec();
        return QMessageBox::Ok;
    }

    void ProcessMessages() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }

    void Sleep(uint32_t milliseconds) override { QThread::msleep(milliseconds); }

    void ShowMessage(const QString &text) override
    {
        QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(),
                        plainLines(text), QMessageBox::Ok, QApplication::activeWindow());
        box.setTextFormat(Qt::PlainText);
        box.setWindowModality(Qt::ApplicationModal);
        plainBox(box);
        box.exec();
    }

private:
    // The button says OK and nothing else: some desktop themes add a picture to it.
    static void plainBox(QMessageBox &box)
    {
        if (QAbstractButton *ok = box.button(QMessageBox::Ok))
            ok->setIcon(QIcon());
    }

    static QMessageBox::Icon iconOf(uint32_t flags)
    {
        switch (flags & MB_ICONMASK) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
        }
    }
};

QtAppServices qtServices;
AppServices *current = nullptr;

} // namespace

AppServices::~AppServices() = default;

AppServices &appServices()
{
    return current ? *current : qtServices;
}

void setAppServices(AppServices *services)
{
    current = services;
}

QString plainLines(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\n' || c == u'\r') {
            out.append(u'\n');
            // A pair of different break characters is one break, in either order.
            if (i + 1 < text.size()) {
                const QChar next = text.at(i + 1);
                if ((next == u'\n' || next == u'\r') && next != c)
                    ++i;
            }
        } else {
            out.append(c);
        }
    }
    return out;
}
