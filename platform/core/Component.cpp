#include <karvex/Component.h>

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

void TComponent::FreeOwnedComponents(QObject *owner, bool ownerTakesEvents)
{
    if (!owner)
        return;
    // One at a time, looking again after each: a component may free others while it goes.
    for (;;) {
        TComponent *last = nullptr;
        for (QObject *child : owner->children())
            if (auto *component = qobject_cast<TComponent *>(child))
                last = component;
        if (!last)
            return;
        last->m_ownerGoing = !ownerTakesEvents;
        delete last;
    }
}

bool TComponent::OwnerIsGoing() const
{
    if (m_ownerGoing)
        return true;
    // While an owner's destructor frees its children, their entries in its list are already
    // cleared.
    const QObject *owner = parent();
    return owner && !owner->children().contains(const_cast<TComponent *>(this));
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
