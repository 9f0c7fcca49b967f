// Window fonts: the families the windows name resolve to real fonts at the exact pixel size.
#include <karvex/WindowFonts.h>

#include <QFontInfo>
#include <QTest>

using namespace karvex;

class TestWindowFonts : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives a requested family, pixel size and weight, and the family the font must
    // resolve to; the Arial rows expect Liberation Sans.
    void resolve_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("Tahoma 11") << "Tahoma" << 11 << false << "Tahoma";
        QTest::newRow("Arial bold 29") << "Arial" << 29 << true << "Liberation Sans";
        QTest::newRow("Arial bold 13") << "Arial" << 13 << true << "Liberation Sans";
    }
    void resolve()
    {
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        QFETCH(QString, resolved);
        // QFontInfo reports the font actually matched, not the one requested, so these checks test
        // the resolved family, the exact pixel size and whether bold survived.
        const QFontInfo info(windowFont(family, pixelSize, bold));
        QCOMPARE(info.family(), resolved);
        QCOMPARE(info.pixelSize(), pixelSize);
        QCOMPARE(info.bold(), bold);
    }
};

QTEST_MAIN(TestWindowFonts)
#include "tst_windowfonts.moc"
