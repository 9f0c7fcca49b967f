// How every front-end reads numbers, lines and durations: what is taken, what is refused with a
// line that names the argument, and lines written back as they are read.
#include "Values.h"

#include <QTest>

class TestValues : public QObject
{
    Q_OBJECT

private slots:
    // The rows accept decimal and 0x-prefixed hex of either case up to the full 64 bits. They
    // refuse a sign, a leading blank, a bare prefix, empty text and one past the 64-bit maximum.
    // "010" reading 10 shows a leading zero does not mean octal.
    void numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint64>("value");
        QTest::newRow("decimal") << "42" << true << quint64(42);
        QTest::newRow("leading zero is no octal") << "010" << true << quint64(10);
        QTest::newRow("hex") << "0xFf" << true << quint64(255);
        QTest::newRow("largest") << "0xffffffffffffffff" << true << ~quint64(0);
        QTest::newRow("past 64 bits") << "18446744073709551616" << false << quint64(0);
        QTest::newRow("sign") << "+1" << false << quint64(0);
        QTest::newRow("negative") << "-1" << false << quint64(0);
        QTest::newRow("blank") << " 1" << false << quint64(0);
        QTest::newRow("bare 0x") << "0x" << false << quint64(0);
        QTest::newRow("empty") << "" << false << quint64(0);
    }
    void numbers()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(quint64, value);
        // Refused rows carry 0 only as a placeholder, so the value is compared only when the row
        // expects the text to be taken.
        const std::optional<quint64> read = parseNumber(text);
        QCOMPARE(read.has_value(), valid);
        if (valid)
            QCOMPARE(*read, value);
    }

    void lines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("lines");
        // Bit n of the mask stands for line n: "0,3,8-15" sets bits 0 and 3 (0x09) plus bits 8 to
        // 15 (0xff00), giving 0xff09. "all" sets the 24 low bits.
        QTest::newRow("one") << "5" << 0x20u;
        QTest::newRow("list and range") << "0,3,8-15" << 0xff09u;
        QTest::newRow("all") << "all" << 0xffffffu;
        QTest::newRow("mask") << "0x0f" << 0x0fu;
    }
    // Read, and written back in the form that reads the same.
    void lines()
    {
        QFETCH(QString, text);
        QFETCH(quint32, lines);
        QCOMPARE(parseLines(text, QStringLiteral("--lines")), lines);
        // Feeding lineList's text back through parseLines must give the same mask, so writer and
        // reader agree.
        QCOMPARE(parseLines(lineList(lines), QStringLiteral("--lines")), lines);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("text");
        // With "all" covering bits 0 to 23, both "24" and a mask setting bit 24 are one past the
        // top.
        QTest::newRow("line 24") << "24";
        QTest::newRow("backward range") << "9-3";
        QTest::newRow("mask past 24 lines") << "0x1000000";
        QTest::newRow("word") << "many";
        QTest::newRow("empty") << "";
    }
    // A mistake is a usage error that names the argument.
    void refusals()
    {
        QFETCH(QString, text);
        try {
            parseLines(text, QStringLiteral("--lines"));
            // This is reached only if parseLines returned instead of throwing.
            QFAIL("taken");
        } catch (const UsageError &error) {
            // The message is printed on failure so its wording can be read.
            QVERIFY2(error.message.contains(QStringLiteral("--lines")), qPrintable(error.message));
        }
    }

    void durations()
    {
        // Seconds may be fractional and come back in milliseconds: 0.5 gives 500. A negative value
        // and an exponent too large for a double are usage errors.
        QCOMPARE(parseDurationMs(QStringLiteral("0.5"), QStringLiteral("--seconds")), 500);
        QCOMPARE(parseDurationMs(QStringLiteral("0"), QStringLiteral("--seconds")), 0);
        QVERIFY_THROWS_EXCEPTION(
            UsageError, parseDurationMs(QStringLiteral("-1"), QStringLiteral("--seconds")));
        QVERIFY_THROWS_EXCEPTION(
            UsageError, parseDurationMs(QStringLiteral("1e9999"), QStringLiteral("--seconds")));
        // parseCard takes 8 and refuses 9; parsePort refuses 3.
        QCOMPARE(parseCard(QStringLiteral("8")), 8);
        QVERIFY_THROWS_EXCEPTION(UsageError, parseCard(QStringLiteral("9")));
        QVERIFY_THROWS_EXCEPTION(UsageError, parsePort(QStringLiteral("3")));
    }
};

// No widgets are involved, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestValues)
#include "tst_values.moc"
