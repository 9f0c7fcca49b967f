// TForm: base of the programs' windows. A form builds its controls in its constructor; the
// create event runs once construction is complete, the close event decides whether a close
// request is honoured, and the destroy event runs first in the form's destruction, while the
// controls it owns still exist.
#pragma once

#include <karvex/Events.h>

#include <QFlags>
#include <QRgb>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <utility>

class QCloseEvent;

class TForm : public QWidget
{
    Q_OBJECT

public:
    enum TCloseAction { caNone = 0, caHide = 1 };
    using TCloseEvent = std::function<void(QObject *Sender, TCloseAction &Action)>;

    enum TBorderIcon { biSystemMenu = 0x1, biMinimize = 0x2, biMaximize = 0x4 };
    Q_DECLARE_FLAGS(TBorderIcons, TBorderIcon)

    explicit TForm(QWidget *parent = nullptr);
    ~TForm() override;

    QString Caption() const { return windowTitle(); }
    void setCaption(const QString &caption) { setWindowTitle(caption); }

    // The form's Qt size is its client area: the frame comes on top.
    void setClientSize(int width, int height) { resize(width, height); }
    int ClientWidth() const { return width(); }
    int ClientHeight() const { return height(); }

    void setColor(QRgb color);
    QRgb Color() const;

    // Title-bar buttons; the system menu brings the close button with it. Set before showing.
    void setBorderIcons(TBorderIcons icons);
    TBorderIcons BorderIcons() const { return m_borderIcons; }

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    // Called for every close request with the action caHide; caNone keeps the form open.
    TCloseEvent OnClose;

    // Runs the create event; the first call only. TApplication::CreateForm and createForm() call
    // it right after the constructor.
    void DoCreate();
    // Runs the destroy event; the first call only.
    void DoDestroy();
    // Destroys the form: the destroy event first, then the form and everything it owns. A form
    // is destroyed through Free (or a FormPtr), never by a bare delete, so that its destroy
    // handler still finds the form whole.
    void Free();

signals:
    // A close request was honoured and the form is hidden.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    TBorderIcons m_borderIcons;
    bool m_created = false;
    bool m_destroyed = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TForm::TBorderIcons)

namespace karvex {

struct FormDeleter
{
    void operator()(TForm *form) const { form->Free(); }
};
template <class T> using FormPtr = std::unique_ptr<T, FormDeleter>;

// Creates a form and runs its create event, as the application object does for a main form.
template <class T, class... Args> FormPtr<T> createForm(Args &&...args)
{
    FormPtr<T> form(new T(std::forward<Args>(args)...));
    form->DoCreate();
    return form;
}

} // namespace karvex
