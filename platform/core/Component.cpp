#include "Component.h"

#include <QList>
#include <QPointer>

TComponent::TComponent(QObject *owner) : QObject(owner)
{
    if (auto *ownerComponent = qobject_cast<TComponent *>(owner);
        ownerComponent && ownerComponent->m_state.testFlag(csDesigning))
        m_state |= csDesigning;
    notifyOwned(owner, this, opInsert);
}

TComponent::~TComponent()
{
    m_state |= csDestroying;
    notifyOwned(parent(), this, opRemove);
}

void TComponent::setDesigning(bool designing)
{
    m_state.setFlag(csDesigning, designing);
}

void TComponent::setLoading(bool loading)
{
    m_state.setFlag(csLoading, loading);
    m_state.setFlag(csReading, loading);
}

void TComponent::Loaded()
{
    m_state &= ~ComponentState(csLoading | csReading);
}

void TComponent::Notification(TComponent *, TOperation) {}

void TComponent::SetName(const QString &newName)
{
    setObjectName(newName);
}

void TComponent::notifyOwned(QObject *owner, TComponent *subject, TOperation operation)
{
    if (!owner)
        return;
    if (auto *ownerComponent = qobject_cast<TComponent *>(owner))
        ownerComponent->Notification(subject, operation);
    // Guarded copies: a notified component may free siblings. Entries of children that the
    // owner's destructor is freeing are already null.
    QList<QPointer<TComponent>> siblings;
    for (QObject *child : owner->children())
        if (auto *sibling = qobject_cast<TComponent *>(child); sibling && sibling != subject)
            siblings.append(sibling);
    for (const QPointer<TComponent> &sibling : siblings)
        if (sibling)
            sibling->Notification(subject, operation);
}
