// The component base: owners free what they own and tell their components of insertions and
// removals; a designing owner marks what it gets; the name is a property.
#include <karvex/Component.h>

#include <QPointer>
#include <QTest>
#include <vector>

namespace {

// Records each notification it receives, in arrival order, and then forwards it to the base, so
// the base's own handling still runs.
class RecordingComponent : public TComponent
{
public:
    using TComponent::TComponent;
    struct Seen
    {
        TComponent *component;
        TOperation operation;
    };
    std::vector<Seen> seen;
    void Notification(TComponent *component, TOperation operation) override
    {
        seen.push_back({component, operation});
        TComponent::Notification(component, operation);
    }
};

} // namespace

class TestComponent : public QObject
{
    Q_OBJECT

private slots:
    // The watcher joins the owner first, so it expects to be told exactly one opInsert naming the
    // later sibling, then one opRemove when that sibling is deleted.
    void ownerNotifiesSiblingsAndFreesThem()
    {
        auto *owner = new TComponent;
        auto *watcher = new RecordingComponent(owner);
        QPointer<TComponent> other = new TComponent(owner);
        QCOMPARE(watcher->seen.size(), size_t(1));
        QCOMPARE(watcher->seen[0].component, other.data());
        QCOMPARE(watcher->seen[0].operation, TComponent::opInsert);
        delete other.data();
        QCOMPARE(watcher->seen.size(), size_t(2));
        QCOMPARE(watcher->seen[1].operation, TComponent::opRemove);
        QPointer<TComponent> last = new TComponent(owner);
        // Deleting the owner must free the components it still owns; the QPointer to the last one
        // turning null shows that it was freed.
        delete owner;
        QVERIFY(!last);
    }

    void designingOwnerMarksNewComponents()
    {
        TComponent designer;
        designer.setDesigning(true);
        TComponent child(&designer);
        TComponent plain;
        // A component with a designing owner picks up csDesigning, while one without an owner
        // starts with an empty state.
        QVERIFY(child.componentState().testFlag(TComponent::csDesigning));
        QCOMPARE(plain.componentState(), TComponent::ComponentState());
        child.setName("Karvex1");
        QCOMPARE(child.Name(), QString("Karvex1"));
        // The name set by setName reads back both through Name() and as the Qt property "Name".
        QCOMPARE(child.property("Name").toString(), QString("Karvex1"));
    }
};

QTEST_GUILESS_MAIN(TestComponent)
#include "tst_component.moc"
