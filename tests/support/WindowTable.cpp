/*
 * Builds and checks Qt data tables that describe a window, one row per control. addColumns
 * declares the eight columns, and addWindow and addControl stream values into them in that order.
 * checkRow fetches the current row, finds the window or one of its direct children by object name,
 * and compares geometry, texts and font. Labels and hex fields may be larger than the place in the
 * row, by an amount worked out from font metrics. A second table, from addSixDigitTexts, drives
 * checkHexFieldsShow, which writes each text into every hex field and compares the painted ink
 * with the ink of the text drawn on its own through the pixels helpers.
 */
#include "WindowTable.h"

#include "Pixels.h"
#include <karvex/Button.h>
#include <karvex/Forms.h>
#include <karvex/HexEdit.h>
#include <karvex/Label.h>
#include <karvex/Panel.h>
#include <karvex/RadioGroup.h>
#include <karvex/WindowColours.h>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QTest>
#include <QtMath>

using namespace karvex;

namespace windowtable {

namespace {

// The fonts a family named in a window description resolves to on this system: Arial's metric
// twin, and Tahoma itself.
QString resolvedFamily(const QString &family)
{
    // Only Arial is mapped, so every other family, Tahoma included, must resolve to itself; a
    // family this system lacks fails the QFontInfo comparison in checkRow.
    return family == u"Arial" ? QStringLiteral("Liberation Sans") : family;
}

// A label keeps its place unless its caption would lose more than a pixel (the last glyph's side
// bearing, font rounding) in a direction; there it takes the caption's size, rounded up.
QRect labelPlace(const QRect &bounds, const QFont &font, const QString &caption)
{
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(caption);
    const qreal height = metrics.height();
    // The top-left never moves, so growth runs right and down only. With a 60 px place, a caption
    // 60.4 px wide keeps width 60, while one 61.3 px wide is over 61 and takes qCeil, which is 62.
    return QRect(bounds.topLeft(),
                 QSize(width > bounds.width() + 1 ? qCeil(width) : bounds.width(),
                       height > bounds.height() + 1 ? qCeil(height) : bounds.height()));
}

void checkWindow(const TForm *form, const QRect &bounds, const QStringList &texts,
                 bool minMaxButtons)
{
    // The client size is compared, so the title bar and frame play no part, and the origin of the
    // row's bounds is not read for a window.
    QCOMPARE(QSize(form->ClientWidth(), form->ClientHeight()), bounds.size());
    // A window has one caption, so a window row with more than one text fails.
    QCOMPARE(QStringList{form->Caption()}, texts);
    QCOMPARE(form->Color(), clBtnFace);
    const Qt::WindowFlags flags = form->windowFlags();
    // testFlags needs both hints set.
    QVERIFY(flags.testFlags(Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint));
    // Minimise and maximise are both compared with the same value, so a window showing only one of
    // them fails either way.
    QCOMPARE(flags.testFlag(Qt::WindowMinimizeButtonHint), minMaxButtons);
    QCOMPARE(flags.testFlag(Qt::WindowMaximizeButtonHint), minMaxButtons);
}

void checkControl(const QWidget *w, const QRect &bounds, const QStringList &texts, int columns)
{
    // Labels and hex fields return early because their geometry may differ from bounds; every
    // other kind falls through to the exact comparison below.
    if (const auto *label = qobject_cast<const TLabel *>(w)) {
        QCOMPARE(QStringList{label->text()}, texts);
        QCOMPARE(label->geometry(), labelPlace(bounds, label->font(), label->text()));
        QCOMPARE(label->palette().color(QPalette::WindowText).rgb(), clWindowText);
        QVERIFY(label->Transparent());
        return;
    }
    if (const auto *field = qobject_cast<const THexEdit *>(w)) {
        QCOMPARE(QStringList{field->text()}, texts);
        // Only the width may grow, and only when the widest digits need more. With bounds 50 wide,
        // digits needing 58 give an expected width of 58, and digits needing 40 keep it at 50.
        const int width = qMax(bounds.width(), field->widthToShowDigits(field->MaxLength()));
        QCOMPARE(field->geometry(), QRect(bounds.topLeft(), QSize(width, bounds.height())));
        return;
    }
    // A widget of a kind not named below is checked for its place only, and its texts are not
    // read.
    QCOMPARE(w->geometry(), bounds);
    if (const auto *button = qobject_cast<const TButton *>(w))
        QCOMPARE(QStringList{button->text()}, texts);
    if (const auto *panel = qobject_cast<const TPanel *>(w))
        QCOMPARE(QStringList{panel->Caption()}, texts);
    if (const auto *group = qobject_cast<const TRadioGroup *>(w)) {
        // The caption comes first, then the items in order: a group captioned Mode with items A
        // and B needs the texts {Mode, A, B}.
        QCOMPARE(QStringList{group->Caption()} + group->Items(), texts);
        QCOMPARE(group->Columns(), columns);
        QCOMPARE(group->layoutDirection(), Qt::LeftToRight);
    }
}

} // namespace

void addColumns()
{
    // QTest::newRow fills columns by position, so this order must match the order of the << chains
    // in addWindow and addControl.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("bounds");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<int>("columns");
    QTest::addColumn<bool>("minMaxButtons");
}

void addWindow(const char *name, QSize clientSize, const QString &caption, const Font &font,
               bool minMaxButtons)
{
    // The name goes in twice: once as the row tag and once as the name column that checkRow
    // fetches. The window's bounds start at the origin, and its columns value is 0.
    QTest::newRow(name) << QString::fromLatin1(name) << QRect(QPoint(0, 0), clientSize)
                        << QStringList{caption} << font.family << font.pixelSize << font.bold << 0
                        << minMaxButtons;
}

void addControl(const char *name, const QRect &bounds, const QStringList &texts, const Font &font,
                int columns)
{
    // minMaxButtons is always false here; checkControl never reads it.
    QTest::newRow(name) << QString::fromLatin1(name) << bounds << texts << font.family
                        << font.pixelSize << font.bold << columns << false;
}

void checkRow(const QWidget *window)
{
    QFETCH(QString, name);
    QFETCH(QRect, bounds);
    QFETCH(QStringList, texts);
    QFETCH(QString, family);
    QFETCH(int, pixelSize);
    QFETCH(bool, bold);
    QFETCH(int, columns);
    QFETCH(bool, minMaxButtons);

    // A row whose name equals the window's objectName stands for the window itself. Otherwise only
    // direct children are searched, so a control that sits inside a panel is not found and its row
    // fails.
    const QWidget *w = name == window->objectName()
                           ? window
                           : window->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    // QVERIFY2 returns from checkRow when no widget is found, so w is never null below.
    QVERIFY2(w, qPrintable(QStringLiteral("no control %1 on the window").arg(name)));
    if (w == window) {
        const auto *form = qobject_cast<const TForm *>(w);
        QVERIFY(form);
        checkWindow(form, bounds, texts, minMaxButtons);
    } else {
        checkControl(w, bounds, texts, columns);
    }
    // A failed QCOMPARE inside checkWindow or checkControl returns only from that helper, so the
    // failure flag is read here to stop at the first failure. A pixelSize of 0, the Font default,
    // skips the font checks.
    if (QTest::currentTestFailed() || pixelSize == 0)
        return;
    // The family is compared as the description writes it. QFontInfo then gives what the system
    // resolved it to, compared through resolvedFamily.
    QCOMPARE(w->font().family(), family);
    const QFontInfo font(w->font());
    QCOMPARE(font.family(), resolvedFamily(family));
    QCOMPARE(font.pixelSize(), pixelSize);
    QCOMPARE(font.bold(), bold);
}

void addSixDigitTexts()
{
    QTest::addColumn<QString>("text");
    // Each text is also its own row tag.
    for (const char *text : {"DDDDDD", "888888", "DBDBDB"})
        QTest::newRow(text) << QString::fromLatin1(text);
}

void checkHexFieldsShow(QWidget *window, const QString &text)
{
    const QList<THexEdit *> fields =
        window->findChildren<THexEdit *>(QString(), Qt::FindDirectChildrenOnly);
    // A window with no hex field among its direct children fails, rather than passing with nothing
    // checked.
    QVERIFY(!fields.isEmpty());
    for (THexEdit *field : fields) {
        field->setText(text);
        const QString where = field->objectName() + QStringLiteral(" with ") + text;
        const qreal advance = QFontMetricsF(field->font()).horizontalAdvance(text);
        // The text area must be at least one pixel wider than the rounded advance: an advance of
        // 47.6 rounds to 48, so textRect must be 49 or more wide.
        QVERIFY2(field->textRect().width() >= qRound(advance) + 1, qPrintable(where));

        // Ink is measured only inside the text area of the grabbed field, so a border or frame is
        // not counted. It must match the width of the text's own ink to within one pixel.
        const QRect ink = pixels::inkIn(field->grab().toImage(), field->textRect());
        const QRect whole = pixels::inkOfText(text, field->font());
        QVERIFY2(qAbs(ink.width() - whole.width()) <= 1,
                 qPrintable(QStringLiteral("%1: ink %2 px wide, the text's %3")
                                .arg(where)
                                .arg(ink.width())
                                .arg(whole.width())));

        // The field is a direct child, so its geometry is in the window's coordinates, the same
        // ones as window->rect().
        QVERIFY2(window->rect().contains(field->geometry()), qPrintable(where));
        // Every other direct child, labels included, must stay clear of the field; the field is
        // skipped by identity.
        for (const QWidget *other :
             window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            QVERIFY2(other == field || !other->geometry().intersects(field->geometry()),
                     qPrintable(where + QStringLiteral(" covers ") + other->objectName()));
    }
}

} // namespace windowtable
