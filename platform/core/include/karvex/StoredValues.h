// Applying the stored values of a window description: one published property after another, in
// the order given, each through its write path, as a form does while it loads its controls.
#pragma once

#include <QList>
#include <QVariant>
#include <initializer_list>

class QObject;

namespace karvex {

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

// Whether a window description saved now would hold the property. Only the object's own
// published properties (those its most derived class declares) are saved; of those, a property
// that is not STORED never is, and one whose class declares a default with
//   Q_CLASSINFO("default:<property>", "<value>")
// is left out while its value equals that default (enumerations by key, Booleans as true or
// false, numbers in decimal). Qt 6 takes only a constant for STORED, hence the class info.
bool isPropertyStored(const QObject *object, const char *property);

// The values a window description saved now would hold, in declaration order.
QList<StoredValue> storedValues(const QObject *object);

} // namespace karvex
