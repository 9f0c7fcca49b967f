// Applying the stored values of a window description: one published property after another, in
// the order given, each through its write path, as a form does while it loads its controls.
#pragma once

#include <QVariant>
#include <initializer_list>

class QObject;

struct StoredValue
{
    const char *property;
    // Enumerations may be given by their names ("German", "qinput").
    QVariant value;
};

// Writes every value through the property's setter. A name the object does not publish, or a
// value its property cannot take, is a fault of the description: it stops the program in
// debug builds and is skipped (with a warning) otherwise.
void applyStoredValues(QObject *object, std::initializer_list<StoredValue> values);
