// The status panel: its fill, its bevel and its centred caption.
#include "Pixels.h"
#include <karvex/Panel.h>
#include <karvex/WindowColours.h>
#include <karvex/WindowFonts.h>

#include <QApplication>
#include <QImage>
#include <QTest>

using namespace karvex;

using pixels::boundsOf;

// The panel is a 281 x 52 widget, so its middle is at (140, 26); every pixel the test reads is
// placed from those two numbers.
class TestPanel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // The panel fills itself with its colour, raises a one-pixel bevel and centres its caption.
    void paints_data()
    {
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QString>("caption");
        QTest::newRow("open") << clGreen << "Karte offen";
        QTest::newRow("closed") << clRed << "Karte geschlossen";
    }
    void paints()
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
        // (3, 3) lies inside the one-pixel bevel, where only the fill colour shows.
        QCOMPARE(image.pixel(3, 3), colour);
        // The top row and left column are the bevel's light side, pure white, and the bottom row
        // and right column its dark side, neither the fill nor light.
        QCOMPARE(image.pixel(140, 0), qRgb(255, 255, 255));
        QCOMPARE(image.pixel(0, 26), qRgb(255, 255, 255));
        QVERIFY(image.pixel(140, 51) != colour && qGray(image.pixel(140, 51)) < 200);
        QVERIFY(image.pixel(280, 26) != colour && qGray(image.pixel(280, 26)) < 200);
        const QRect text = boundsOf(image, clWindowText);
        QVERIFY(text.isValid());
        QVERIFY(text.width() > 60); // the whole caption, not a few stray pixels
        // The caption's bounds must be centred within 2 px across and 3 px down of (140, 26), so
        // both captions, short and long, are checked as centred.
        QVERIFY2(
            qAbs(text.center().x() - 140) <= 2 && qAbs(text.center().y() - 26) <= 3,
            qPrintable(
                QStringLiteral("text at %1,%2").arg(text.center().x()).arg(text.center().y())));
    }
};

QTEST_MAIN(TestPanel)
#include "tst_panel.moc"
