#include <karvex/Button.h>

TButton::TButton(QWidget *owner) : QPushButton(owner)
{
    // A form's buttons never become the default button that Return would press.
    setAutoDefault(false);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // A copy: the handler may replace OnClick, or free the button, while it runs.
        const TNotifyEvent handler = OnClick;
        if (handler)
            handler(this);
    });
}
