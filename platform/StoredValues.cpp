/*
 * Looks up each named property in the object's meta-object and writes its value through that
 * property, in the order given, warning and asserting when a write fails.
 */
#include "StoredValues.h"

#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QtGlobal>

void applyStoredValues(QObject *object, std::initializer_list<StoredValue> values)
{
    const QMetaObject *meta = object->metaObject();
    for (const StoredValue &stored : values) {
        const int index = meta->indexOfProperty(stored.property);
        // An index of -1 means the object publishes no such property, so write() is never reached
        // then.
        const bool written = index >= 0 && meta->property(index).write(object, stored.value);
        if (!written) {
            qWarning("%s: cannot apply the stored value of %s", meta->className(), stored.property);
            Q_ASSERT_X(written, "applyStoredValues", stored.property);
        }
    }
}
