// Base of the kit's components: owner-based lifetime on QObject (the owner is the Qt parent),
// the component state flags, the end-of-load step, insertion and removal notifications among the
// components of one owner, and the component's name.
#pragma once

#include <QFlags>
#include <QObject>
#include <QString>

class TComponent : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name WRITE setName)

public:
    enum ComponentStateFlag {
        csLoading = 0x001,
        csReading = 0x002,
        csWriting = 0x004,
        csDestroying = 0x008,
        csDesigning = 0x010,
        csAncestor = 0x020,
        csUpdating = 0x040,
        csFixups = 0x080,
        csFreeNotification = 0x100,
        csInline = 0x200,
        csDesignInstance = 0x400,
    };
    Q_DECLARE_FLAGS(ComponentState, ComponentStateFlag)
    Q_FLAG(ComponentState)

    enum TOperation { opInsert, opRemove };
    Q_ENUM(TOperation)

    // The owner takes the new component and frees it with itself. An owner that is being
    // designed marks the new component designing. The other components of the owner (and the
    // owner, when it is a component) are told of the insertion.
    explicit TComponent(QObject *owner = nullptr);
    // Tells the owner's other components of the removal.
    ~TComponent() override;

    TComponent(const TComponent &) = delete;
    TComponent &operator=(const TComponent &) = delete;

    QObject *Owner() const { return parent(); }
    ComponentState componentState() const { return m_state; }

    QString Name() const { return objectName(); }
    // Renames through the overridable SetName.
    void setName(const QString &name) { SetName(name); }

    // Marks the component as being designed (and with it every component it owns afterwards).
    void setDesigning(bool designing);
    // A window description sets this after constructing a component and before applying its
    // stored values; Loaded clears it.
    void setLoading(bool loading);

    // Frees the components that the owner owns, the last made first. An owner calls this first
    // thing when it goes away, so that components still find it whole while they close down.
    // ownerTakesEvents false: the owner is already partly destroyed, and the components must
    // not let window messages through while they go (see OwnerIsGoing).
    static void FreeOwnedComponents(QObject *owner, bool ownerTakesEvents);

    // Called once all stored values of a window description have been applied.
    virtual void Loaded();
    // Called when a component is inserted into or removed from the owner of this one.
    virtual void Notification(TComponent *component, TOperation operation);

protected:
    virtual void SetName(const QString &newName);

    // True while the owner is being destroyed around this component (its destructor is freeing
    // its children, or it said so through FreeOwnedComponents). Letting window messages through
    // then could hand an event to an object that is no longer whole.
    bool OwnerIsGoing() const;

private:
    static void notifyOwned(QObject *owner, TComponent *subject, TOperation operation);

    ComponentState m_state;
    bool m_ownerGoing = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TComponent::ComponentState)
