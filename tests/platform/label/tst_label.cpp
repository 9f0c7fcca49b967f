// The label: what it paints, and that it grows only where its caption would be cut.
#include <karvex/Forms.h>
#include <karvex/Label.h>
#include <karvex/WindowColours.h>
#include <karvex/WindowFonts.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QTest>
#include <QtMath>

using namespace karvex;

class TestLabel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // A label draws its text in the window-text colour from its top-left corner and nothing
    // else: the form's colour shows around the glyphs.
    void drawsOnlyItsText()
    {
        FormPtr<TForm> form = createForm<TForm>();
        form->setClientSize(200, 60);
        form->setColor(clBtnFace);
        auto *label = new TLabel(form.get());
        label->setGeometry(10, 10, 150, 40);
        label->setFont(windowFont(QStringLiteral("Arial"), 13, true));
        label->setText(QStringLiteral("<b>&Bit 0"));
        QCOMPARE(label->text(), QStringLiteral("<b>&Bit 0"));
        const QImage image = form->grab().toImage();
        const QImage inLabel = image.copy(label->geometry());
        int dark = 0;
        int darkBelowText = 0;
        for (int y = 0; y < inLabel.height(); ++y)
            for (int x = 0; x < inLabel.width(); ++x)
                if (qGray(inLabel.pixel(x, y)) < 60) {
                    ++dark;
                    if (y >= 20)
                        ++darkBelowText;
                }
        QVERIFY(dark > 20);
        QCOMPARE(darkBelowText, 0); // top-aligned: 13 px text stays in the top rows
        // No frame and no fill of its own around the text.
        QCOMPARE(inLabel.pixel(inLabel.width() - 1, inLabel.height() - 1), clBtnFace);
        QCOMPARE(inLabel.pixel(inLabel.width() - 1, 0), clBtnFace);
    }

    // A caption is never cut: a label too small for its text grows to the right and down, one
    // large enough keeps its place, and a bigger font grows it again.
    void growsToShowItsCaption()
    {
        FormPtr<TForm> form = createForm<TForm>();
        auto *label = new TLabel(form.get());
        label->setFont(windowFont(QStringLiteral("Arial"), 13, true));
        label->setGeometry(20, 30, 200, 40);
        label->setText(QStringLiteral("Bit 0"));
        QCOMPARE(label->geometry(), QRect(20, 30, 200, 40));

        label->setGeometry(20, 30, 10, 5);
        const QFontMetricsF small(label->font());
        QCOMPARE(label->geometry(),
                 QRect(20, 30, qCeil(small.horizontalAdvance("Bit 0")), qCeil(small.height())));
        // Less than a pixel short (font rounding): the place is kept.
        const int snug = qCeil(small.horizontalAdvance("Bit 0")) - 1;
        label->setGeometry(20, 30, snug, 40);
        QCOMPARE(label->geometry(), QRect(20, 30, snug, 40));

        label->setFont(windowFont(QStringLiteral("Arial"), 29, true));
        const QFontMetricsF large(label->font());
        QCOMPARE(label->width(), qCeil(large.horizontalAdvance("Bit 0")));
        QCOMPARE(label->pos(), QPoint(20, 30));
    }
};

QTEST_MAIN(TestLabel)
#include "tst_label.moc"
