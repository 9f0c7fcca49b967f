/*
 * Applies and collects an object's persisted property values through Qt's meta-object system.
 * applyStoredValues sets values by property name, while storedValues lists the properties the
 * object's own class declares whose current value differs from the default given in a
 * "default:<name>" class info entry, compared as the text valueText makes.
 */
#include <karvex/StoredValues.h>

#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QtGlobal>

namespace karvex {

namespace {

QString valueText(const QMetaProperty &property, const QVariant &value)
{
    // Enum values are compared by key name; an ordinal with no key, such as 7, becomes "7".
    if (property.isEnumType()) {
        const int ordinal = value.toInt();
        const char *key = property.enumerator().valueToKey(ordinal);
        return key ? QString::fromLatin1(key) : QString::number(ordinal);
    }
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

} // namespace

void applyStoredValues(QObject *object, std::initializer_list<StoredValue> values)
{
    const QMetaObject *meta = object->metaObject();
    for (const StoredValue &stored : values) {
        const int index = meta->indexOfProperty(stored.property);
        // A missing property (index -1) and a rejected write both count as failures; the rest of
        // the list is still applied.
        const bool written = index >= 0 && meta->property(index).write(object, stored.value);
        if (!written) {
            qWarning("%s: cannot apply the stored value of %s", meta->className(), stored.property);
            Q_ASSERT_X(written, "applyStoredValues", stored.property);
        }
    }
}

bool isPropertyStored(const QObject *object, const char *name)
{
    const QMetaObject *meta = object->metaObject();
    const int index = meta->indexOfProperty(name);
    // Also catches a missing name (-1); properties inherited from base classes are never stored.
    if (index < meta->propertyOffset())
        return false;
    const QMetaProperty property = meta->property(index);
    if (!property.isStored())
        return false;
    const int info = meta->indexOfClassInfo(QByteArray("default:") + name);
    // Without a declared default, every stored property is kept.
    if (info < 0)
        return true;
    const QString declared = QString::fromUtf8(meta->classInfo(info).value());
    return valueText(property, property.read(object)) != declared;
}

QList<StoredValue> storedValues(const QObject *object)
{
    QList<StoredValue> values;
    const QMetaObject *meta = object->metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (isPropertyStored(object, property.name()))
            values.append(StoredValue{property.name(), property.read(object)});
    }
    return values;
}

} // namespace karvex
