// The radio group: when OnClick runs, its stored values, caption and items, where the items sit,
// and the caption in the frame's top line.
#include "Pixels.h"
#include <karvex/RadioGroup.h>
#include <karvex/StoredValues.h>
#include <karvex/WindowFonts.h>

#include <QApplication>
#include <QImage>
#include <QRadioButton>
#include <QTest>
#include <functional>

using namespace karvex;

using pixels::boundsOf;

namespace {

// The checked state of every button, as a string of 0 and 1.
QString checkedPattern(const TRadioGroup &group)
{
    QString pattern;
    for (int i = 0; i < group.Items().size(); ++i)
        pattern += group.Button(i)->isChecked() ? u'1' : u'0';
    return pattern;
}

// What a user or the program does to a shown group.
using GroupAction = std::function<void(TRadioGroup &)>;

GroupAction click(int item)
{
    return [item](TRadioGroup &group) { QTest::mouseClick(group.Button(item), Qt::LeftButton); };
}

GroupAction arrowDownFrom(int item)
{
    return [item](TRadioGroup &group) {
        QApplication::setActiveWindow(&group);
        group.Button(item)->setFocus();
        QTest::keyClick(group.Button(item), Qt::Key_Down);
    };
}

GroupAction setItemIndex(int index)
{
    return [index](TRadioGroup &group) { group.setItemIndex(index); };
}

} // namespace

Q_DECLARE_METATYPE(GroupAction)

class TestRadioGroup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // What runs OnClick: a change to another item, by click, key or from code; nothing else.
    void clickRules_data()
    {
        using Seen = QList<int>;
        QTest::addColumn<int>("start");
        QTest::addColumn<GroupAction>("action");
        QTest::addColumn<Seen>("seen"); // ItemIndex as each run of the handler finds it
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("checked");
        QTest::newRow("click another item") << 0 << click(2) << Seen{2} << 2 << "001";
        QTest::newRow("click the chosen item") << 1 << click(1) << Seen{} << 1 << "010";
        QTest::newRow("click with nothing chosen") << -1 << click(0) << Seen{0} << 0 << "100";
        QTest::newRow("arrow key to the next item")
            << 0 << arrowDownFrom(0) << Seen{1} << 1 << "010";
        QTest::newRow("set another item") << 0 << setItemIndex(1) << Seen{1} << 1 << "010";
        QTest::newRow("set the chosen item") << 2 << setItemIndex(2) << Seen{} << 2 << "001";
        QTest::newRow("set -1 clears") << 1 << setItemIndex(-1) << Seen{} << -1 << "000";
        QTest::newRow("set -1 with nothing chosen")
            << -1 << setItemIndex(-1) << Seen{} << -1 << "000";
        QTest::newRow("set past the end") << 0 << setItemIndex(3) << Seen{} << 0 << "100";
        QTest::newRow("set below -1") << 0 << setItemIndex(-2) << Seen{} << 0 << "100";
    }
    void clickRules()
    {
        QFETCH(int, start);
        QFETCH(GroupAction, action);
        QFETCH(QList<int>, seen);
        QFETCH(int, index);
        QFETCH(QString, checked);
        TRadioGroup group(nullptr);
        group.setGeometry(0, 0, 200, 100);
        group.setItems({"A", "B", "C"});
        group.setItemIndex(start);
        group.show();
        QList<int> runs;
        group.OnClick = [&](QObject *sender) {
            QCOMPARE(sender, &group);
            runs << group.ItemIndex();
        };
        action(group);
        QCOMPARE(runs, seen);
        QCOMPARE(group.ItemIndex(), index);
        QCOMPARE(checkedPattern(group), checked);
    }

    // Stored values go through the setters; with no handler wired yet nothing runs.
    void loadsStoredValues()
    {
        TRadioGroup group(nullptr);
        group.setItems({"USER", "AUTO"});
        applyStoredValues(&group, {{"Columns", 2}, {"ItemIndex", 1}});
        QCOMPARE(group.Columns(), 2);
        QCOMPARE(group.ItemIndex(), 1);
        QCOMPARE(checkedPattern(group), QStringLiteral("01"));
    }

    // The caption is the title as given; replacing items keeps a choice that still exists.
    void captionAndItems()
    {
        TRadioGroup group(nullptr);
        group.setCaption(QStringLiteral(" Funktion "));
        QCOMPARE(group.title(), QStringLiteral(" Funktion "));
        group.setCaption(QStringLiteral("A&B"));
        QCOMPARE(group.Caption(), QStringLiteral("A&B"));
        QCOMPARE(group.title(), QStringLiteral("A&&B")); // shown as one ampersand

        int runs = 0;
        group.OnClick = [&](QObject *) { ++runs; };
        group.setItems({"a", "b", "c"});
        group.setItemIndex(2);
        group.setItems({"x", "y", "z", "w"});
        QCOMPARE(group.ItemIndex(), 2);
        QCOMPARE(checkedPattern(group), QStringLiteral("0010"));
        group.setItems({"x", "y"});
        QCOMPARE(group.ItemIndex(), -1);
        QCOMPARE(checkedPattern(group), QStringLiteral("00"));
        QCOMPARE(runs, 1);

        group.setColumns(0);
        QCOMPARE(group.Columns(), 1);
    }

    // Columns fill top to bottom; each is (width - 10) / columns wide from 8 px in; the rows
    // share the height below the caption line.
    void itemRects_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QRect>("expected");
        // 185 x 105 with a 21 px caption line: 84 px for the rows.
        QTest::newRow("8 in 2: first") << 0 << 8 << 2 << QRect(8, 21, 87, 21);
        QTest::newRow("8 in 2: end of column 1") << 3 << 8 << 2 << QRect(8, 84, 87, 21);
        QTest::newRow("8 in 2: top of column 2") << 4 << 8 << 2 << QRect(95, 21, 87, 21);
        QTest::newRow("5 in 2: column 2 starts at 3") << 3 << 5 << 2 << QRect(95, 21, 87, 28);
        QTest::newRow("3 in 1") << 2 << 3 << 1 << QRect(8, 77, 175, 28);
        QTest::newRow("2 in 2: side by side") << 1 << 2 << 2 << QRect(95, 21, 87, 84);
        QTest::newRow("2 in 3: a column spare") << 1 << 2 << 3 << QRect(66, 21, 58, 84);
        QTest::newRow("columns 0 counts as 1") << 1 << 2 << 0 << QRect(8, 63, 175, 42);
        QTest::newRow("index past the end") << 8 << 8 << 2 << QRect();
    }
    void itemRects()
    {
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(int, columns);
        QFETCH(QRect, expected);
        QCOMPARE(TRadioGroup::itemRect(index, count, columns, QSize(185, 105), 21), expected);
    }

    // The buttons follow the rule as the group is sized, its font set and its columns changed.
    void placesItsButtons()
    {
        TRadioGroup group(nullptr);
        group.setItems({"1", "2", "3", "4", "5", "6", "7", "8"});
        group.setColumns(2);
        group.setGeometry(8, 8, 185, 105);
        group.setFont(windowFont(QStringLiteral("Arial"), 16, true));
        const int caption = group.fontMetrics().height();
        for (int i = 0; i < 8; ++i)
            QCOMPARE(group.Button(i)->geometry(),
                     TRadioGroup::itemRect(i, 8, 2, QSize(185, 105), caption));
        QCOMPARE(group.Button(4)->pos(), QPoint(95, caption));
        QCOMPARE(group.Button(0)->font().pixelSize(), 16);
        group.setColumns(1);
        QCOMPARE(group.Button(4)->x(), 8);
        QVERIFY(group.Button(4)->y() > group.Button(3)->y());
    }

    // The caption sits in the frame's top line as written: its blanks leave the line open on
    // both sides of the text.
    void paintsCaptionInFrame()
    {
        TRadioGroup group(nullptr);
        group.setGeometry(0, 0, 185, 105);
        group.setFont(windowFont(QStringLiteral("Arial"), 16, true));
        group.setCaption(QStringLiteral(" Funktion "));
        const QFontMetrics metrics = group.fontMetrics();
        const int lineY = metrics.height() / 2;
        const int captionEnd = 8 + metrics.horizontalAdvance(group.Caption());
        const int blank = metrics.horizontalAdvance(u' ');
        const QImage image = group.grab().toImage();
        const QRgb line = qRgb(160, 160, 160);
        QCOMPARE(image.pixel(4, lineY), line);
        QCOMPARE(image.pixel(captionEnd + 2, lineY), line);
        QCOMPARE(image.pixel(0, 60), line); // the left edge runs down
        QVERIFY(image.pixel(8 + blank / 2, lineY) != line);
        QVERIFY(image.pixel(captionEnd - blank / 2, lineY) != line);
        const QRect text = boundsOf(image, qRgb(0, 0, 0));
        QVERIFY(text.left() >= 8 + blank - 1 && text.right() <= captionEnd - blank + 1);
        QVERIFY(text.width() > 40);
    }
};

QTEST_MAIN(TestRadioGroup)
#include "tst_radiogroup.moc"
