// TButton: a push button at a fixed place on a form that runs its OnClick handler when clicked.
#pragma once

#include <karvex/Events.h>

#include <QPushButton>

class TButton : public QPushButton
{
    Q_OBJECT

public:
    // Place it with setGeometry, set its caption with setText and its font with windowFont().
    explicit TButton(QWidget *owner);

    // Runs on every click (mouse, keyboard or click()) with the button as sender; unset, a click
    // does nothing.
    TNotifyEvent OnClick;
};
