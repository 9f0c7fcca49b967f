// Stored values: a window description's values go through the setters in the order given, and
// what a description saved now would hold.
#include <karvex/StoredValues.h>

#include <QTest>

using namespace karvex;

namespace {

// Records the order in which its properties are written.
class Recorder : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("default:Second", "Off")
    Q_CLASSINFO("default:Third", "false")
    Q_PROPERTY(int First READ First WRITE setFirst)
    Q_PROPERTY(Mode Second READ Second WRITE setSecond)
    Q_PROPERTY(bool Third READ Third WRITE setThird)
    Q_PROPERTY(QString Note READ Note STORED false)

public:
    enum Mode { Off, On };
    Q_ENUM(Mode)

    int First() const { return m_first; }
    void setFirst(int v)
    {
        m_first = v;
        log << QStringLiteral("First");
    }
    Mode Second() const { return m_second; }
    void setSecond(Mode v)
    {
        m_second = v;
        log << QStringLiteral("Second");
    }
    bool Third() const { return m_third; }
    void setThird(bool v)
    {
        m_third = v;
        log << QStringLiteral("Third");
    }
    QString Note() const { return QStringLiteral("not saved"); }

    QStringList log;

private:
    int m_first = 0;
    Mode m_second = Off;
    bool m_third = false;
};

QStringList storedNames(const QObject &object)
{
    QStringList names;
    for (const StoredValue &value : storedValues(&object))
        names << QString::fromLatin1(value.property);
    return names;
}

} // namespace

class TestStoredValues : public QObject
{
    Q_OBJECT

private slots:
    void applyInOrderThroughSetters()
    {
        Recorder r;
        applyStoredValues(&r, {{"Second", QStringLiteral("On")}, {"First", 7}, {"Third", true}});
        QCOMPARE(r.log, QStringList({"Second", "First", "Third"}));
        QCOMPARE(r.Second(), Recorder::On);
        QCOMPARE(r.First(), 7);
        QVERIFY(r.Third());
    }

    // Declared defaults are left out while the value equals them, by enumeration key or as
    // true/false; a property without one is always saved; STORED false and inherited
    // properties never are.
    void whatIsSaved_data()
    {
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("third");
        QTest::addColumn<QStringList>("saved");
        QTest::newRow("all at their defaults")
            << int(Recorder::Off) << false << QStringList{"First"};
        QTest::newRow("enumeration off its default")
            << int(Recorder::On) << false << QStringList{"First", "Second"};
        QTest::newRow("Boolean off its default")
            << int(Recorder::Off) << true << QStringList{"First", "Third"};
    }
    void whatIsSaved()
    {
        QFETCH(int, second);
        QFETCH(bool, third);
        QFETCH(QStringList, saved);
        Recorder r;
        r.setObjectName(QStringLiteral("named"));
        r.setSecond(Recorder::Mode(second));
        r.setThird(third);
        QCOMPARE(storedNames(r), saved);
        QVERIFY(!isPropertyStored(&r, "Note"));
        QVERIFY(!isPropertyStored(&r, "objectName"));
        QVERIFY(!isPropertyStored(&r, "NoSuchProperty"));
    }
};

QTEST_GUILESS_MAIN(TestStoredValues)
#include "tst_storedvalues.moc"
