// Placing a form's controls as a window description does: each control named, at its place, in
// its font, with its caption; the form then applies the control's other stored values.
#pragma once

#include <karvex/Button.h>
#include <karvex/Label.h>
#include <karvex/RadioGroup.h>

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

namespace karvex {

template <class T>
T *placeControl(QWidget *form, const char *name, const QRect &bounds, const QFont &font)
{
    auto *control = new T(form);
    control->setObjectName(QLatin1String(name));
    control->setGeometry(bounds);
    control->setFont(font);
    return control;
}

inline TLabel *placeLabel(QWidget *form, const char *name, const QString &caption,
                          const QRect &bounds, const QFont &font)
{
    TLabel *label = placeControl<TLabel>(form, name, bounds, font);
    label->setText(caption);
    return label;
}

inline TButton *placeButton(QWidget *form, const char *name, const QString &caption,
                            const QRect &bounds, const QFont &font)
{
    TButton *button = placeControl<TButton>(form, name, bounds, font);
    button->setText(caption);
    return button;
}

// Caption and items come first: the stored Columns and ItemIndex apply to them.
inline TRadioGroup *placeRadioGroup(QWidget *form, const char *name, const QString &caption,
                                    const QStringList &items, const QRect &bounds,
                                    const QFont &font)
{
    TRadioGroup *group = placeControl<TRadioGroup>(form, name, bounds, font);
    group->setCaption(caption);
    group->setItems(items);
    return group;
}

} // namespace karvex
