// The button, the status panel and the radio group: when handlers run, where the items sit, and
// what the panel paints.
#include "Button.h"
#include "Panel.h"
#include "RadioGroup.h"
#include "StoredValues.h"
#include "WindowColours.h"
#include "WindowFonts.h"

#include <QApplication>
#include <QImage>
#include <QRadioButton>
#include <QTest>

namespace {

// The checked state of every button, as a string of 0 and 1.
QString checkedPattern(const TRadioGroup &group)
{
    QString pattern;
    for (int i = 0; i < group.Items().size(); ++i)
        pattern += group.Button(i)->isChecked() ? u'1' : u'0';
    return pattern;
}

// The smallest rectangle that holds every pixel of the given colour.
QRect boundsOf(const QImage &image, QRgb colour)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == colour)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

} // namespace

class TestWindowPieces2 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // What runs OnClick: a change to another item, by click or from code; nothing else.
    void radioGroupClickRules_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("argument");
        QTest::addColumn<int>("runs");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("checked");
        QTest::newRow("click another item") << 0 << "click" << 2 << 1 << 2 << "001";
        QTest::newRow("click the chosen item") << 1 << "click" << 1 << 0 << 1 << "010";
        QTest::newRow("click with nothing chosen") << -1 << "click" << 0 << 1 << 0 << "100";
        QTest::newRow("arrow key to the next item") << 0 << "key down" << 0 << 1 << 1 << "010";
        QTest::newRow("set another item") << 0 << "set" << 1 << 1 << 1 << "010";
        QTest::newRow("set the chosen item") << 2 << "set" << 2 << 0 << 2 << "001";
        QTest::newRow("set -1 clears") << 1 << "set" << -1 << 0 << -1 << "000";
        QTest::newRow("set -1 with nothing chosen") << -1 << "set" << -1 << 0 << -1 << "000";
        QTest::newRow("set past the end") << 0 << "set" << 3 << 0 << 0 << "100";
        QTest::newRow("set below -1") << 0 << "set" << -2 << 0 << 0 << "100";
    }
    void radioGroupClickRules()
    {
        QFETCH(int, start);
        QFETCH(QString, action);
        QFETCH(int, argument);
        QFETCH(int, runs);
        QFETCH(int, index);
        QFETCH(QString, checked);
        TRadioGroup group(nullptr);
        group.setGeometry(0, 0, 200, 100);
        group.setItems({"A", "B", "C"});
        group.setItemIndex(start);
        group.show();
        QList<int> seen; // ItemIndex as each run of the handler finds it
        group.OnClick = [&](QObject *sender) {
            QCOMPARE(sender, &group);
            seen << group.ItemIndex();
        };
        if (action == u"click") {
            QTest::mouseClick(group.Button(argument), Qt::LeftButton);
        } else if (action == u"key down") {
            QApplication::setActiveWindow(&group);
            group.Button(argument)->setFocus();
            QTest::keyClick(group.Button(argument), Qt::Key_Down);
        } else {
            group.setItemIndex(argument);
        }
        QCOMPARE(seen.size(), runs);
        if (runs)
            QCOMPARE(seen.first(), index);
        QCOMPARE(group.ItemIndex(), index);
        QCOMPARE(checkedPattern(group), checked);
    }

    // Stored values go through the setters; with no handler wired yet nothing runs.
    void radioGroupLoadsStoredValues()
    {
        TRadioGroup group(nullptr);
        group.setItems({"USER", "AUTO"});
        applyStoredValues(&group, {{"Columns", 2}, {"ItemIndex", 1}});
        QCOMPARE(group.Columns(), 2);
        QCOMPARE(group.ItemIndex(), 1);
        QCOMPARE(checkedPattern(group), QStringLiteral("01"));
    }

    // The caption is the title as given; replacing items keeps a choice that still exists.
    void radioGroupCaptionAndItems()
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
    void radioGroupItemRects_data()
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
    void radioGroupItemRects()
    {
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(int, columns);
        QFETCH(QRect, expected);
        QCOMPARE(TRadioGroup::itemRect(index, count, columns, QSize(185, 105), 21), expected);
    }

    // The buttons follow the rule as the group is sized, its font set and its columns changed.
    void radioGroupPlacesItsButtons()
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
    void radioGroupPaintsCaptionInFrame()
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

    // The panel fills itself with its colour, raises a one-pixel bevel and centres its caption.
    void panelPaints_data()
    {
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QString>("caption");
        QTest::newRow("open") << clGreen << "Karte offen";
        QTest::newRow("closed") << clRed << "Karte geschlossen";
    }
    void panelPaints()
    {
        QFETCH(QRgb, colour);
        QFETCH(QString, caption);
        TPanel panel(nullptr);
        panel.setGeometry(0, 0, 281, 52);
        panel.setFont(windowFont(QStringLiteral("Arial"), 16, true));
        panel.setColor(colour);
        panel.setCaption(caption);
        QCOMPARE(panel.Color(), colour);
        QCOMPARE(panel.Caption(), caption);

        const QImage image = panel.grab().toImage();
        QCOMPARE(image.pixel(3, 3), colour);
        QCOMPARE(image.pixel(140, 0), qRgb(255, 255, 255));
        QCOMPARE(image.pixel(0, 26), qRgb(255, 255, 255));
        QVERIFY(image.pixel(140, 51) != colour && qGray(image.pixel(140, 51)) < 200);
        QVERIFY(image.pixel(280, 26) != colour && qGray(image.pixel(280, 26)) < 200);
        const QRect text = boundsOf(image, clWindowText);
        QVERIFY(text.isValid());
        QVERIFY(text.width() > 60); // the whole caption, not a few stray pixels
        QVERIFY2(
            qAbs(text.center().x() - 140) <= 2 && qAbs(text.center().y() - 26) <= 3,
            qPrintable(
                QStringLiteral("text at %1,%2").arg(text.center().x()).arg(text.center().y())));
    }

    // A click runs OnClick with the button as sender; unset, a click does nothing.
    void buttonClick()
    {
        TButton button(nullptr);
        button.setGeometry(0, 0, 123, 25);
        button.setText(QStringLiteral("Port READ"));
        button.show();
        QTest::mouseClick(&button, Qt::LeftButton);
        QList<QObject *> senders;
        button.OnClick = [&](QObject *sender) { senders << sender; };
        QTest::mouseClick(&button, Qt::LeftButton);
        button.click();
        QCOMPARE(senders, QList<QObject *>({&button, &button}));
    }
};

QTEST_MAIN(TestWindowPieces2)
#include "tst_windowpieces2.moc"
