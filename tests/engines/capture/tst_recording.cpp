// Recordings that karvex play reads: what each kind of file turns into (a change a time, the
// lines it drives, its length), and the line of the file that a mistake is reported on.
#include "Recording.h"

#include <QBuffer>
#include <QTest>

namespace {

// "ns:value/known" for each change, then "end ns"; or "error LINE: message".
QString outcome(const QByteArray &text)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    RecordingError error;
    std::optional<Recording> recording = readRecording(buffer, error);
    if (!recording)
        return QStringLiteral("error %1: %2").arg(error.line).arg(error.message);
    QStringList words;
    RecordedChange c{};
    while (recording->changes.next(c))
        words.append(QStringLiteral("%1:%2/%3").arg(c.ns).arg(c.value, 0, 16).arg(c.known, 0, 16));
    words.append(QStringLiteral("end %1").arg(recording->lengthNs));
    return words.join(QLatin1Char(' '));
}

// The head of a file as karvex probe --vcd writes it, with the vector when bus is set.
QByteArray probeHead(bool bus)
{
    QByteArray head = "$date today $end\n$version karvex probe $end\n$timescale 1 us $end\n"
                      "$scope module card1 $end\n";
    for (int line = 0; line < 24; ++line)
        head += "$var wire 1 " + QByteArray(1, char('!' + line)) + " bit" +
                QByteArray::number(line) + " $end\n";
    head += "$var wire 1 9 dir0 $end\n$var wire 1 : dir1 $end\n$var wire 1 ; dir2 $end\n";
    if (bus)
        head += "$var wire 24 < lines [23:0] $end\n";
    head += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int line = 0; line < 24; ++line)
        head += "1" + QByteArray(1, char('!' + line)) + '\n';
    head += "09\n0:\n0;\n";
    if (bus)
        head += "b111111111111111111111111 <\n";
    return head + "$end\n";
}

// A small file with four wires: bit0, bit1, the vector lines (8 bits) and dir0.
QByteArray small(const QByteArray &body, const QByteArray &timescale = "1 ns")
{
    return "$timescale " + timescale +
           " $end\n$var wire 1 a bit0 $end\n$var wire 1 b bit1 $end\n"
           "$var wire 8 v lines[7:0] $end\n$var wire 1 d dir0 $end\n$enddefinitions $end\n" +
           body;
}

// One line of exactly RecordingReader::kLongestLine bytes: the words repeated, then the last
// one, with spaces between them to fill it.
QByteArray longLine(const QByteArray &words, const QByteArray &last)
{
    QByteArray line =
        words + QByteArray(RecordingReader::kLongestLine - words.size() - last.size(), ' ') + last;
    return line + '\n';
}

// The changes a store gives back from its first, in order.
QList<RecordedChange> readBack(ChangeStore &store)
{
    QList<RecordedChange> out;
    RecordedChange change{};
    if (!store.rewind())
        return out;
    while (store.next(change))
        out.append(change);
    return out;
}

} // namespace

class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    void reads_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, const QByteArray &text, const char *expected) {
            QTest::newRow(name) << text << QString::fromLatin1(expected);
        };
        // What the probe writes: the same value on the bits and on the vector, a direction
        // change that leaves the lines as they were, stamps a microsecond apart, the end stamp.
        const QByteArray probeBody = "#1500\n09\n0!\n#1501\n19\n#2000\n1!\n#2500\n";
        row("probe's capture", probeHead(false) + probeBody,
            "0:ffffff/ffffff 1500000:fffffe/ffffff 2000000:ffffff/ffffff end 2500000");
        row("probe's capture with the vector", probeHead(true) + "#7\nb0 <\n0!\n",
            "0:ffffff/ffffff 7000:0/ffffff end 7000");
        row("vector value padded with 0", small("#0\nb11 v\n#5\nb1 v\n"), "0:3/ff 5:1/ff end 5");
        row("vector value padded with its x", small("#0\nb11111111 v\n#5\nbx0 v\n"),
            "0:ff/ff 5:0/1 end 5");
        row("x lets a line go, z floats it up", small("#0\n0a\n0b\n#3\nxa\nzb\n"),
            "0:0/3 3:2/2 end 3");
        row("the directions are passed over", small("#0\n1a\n#4\n1d\n#9\n0a\n"),
            "0:1/1 9:0/1 end 9");
        row("one stamp twice is one time", small("#2\n1a\n#2\n1b\n#2\n0a\n"), "2:2/3 end 2");
        row("values before the first stamp are at 0", small("1a\n#5\n"), "0:1/1 end 5");
        row("$dumpoff's x values say nothing", small("#0\n1a\n#1\n$dumpoff\nxa\n$end\n#2\n"),
            "0:1/1 end 2");
        row("time scale 10 us", small("#0\n1a\n#3\n0a\n", "10 us"), "0:1/1 30000:0/1 end 30000");
        row("time scale 100 ps, written as one word", small("#0\n1a\n#25\n0a\n", "100ps"),
            "0:1/1 2:0/1 end 2");
        row("a comment in the values", small("#0\n1a\n$comment #1 0a $end\n"), "0:1/1 end 0");
        // CSV: a header, comments, blank lines, Windows line ends, hex and decimal values; two
        // rows at one time: the later wins.
        row("CSV rows",
            "seconds,value\r\n# from the bench\r\n\r\n0,0xffffff\r\n0.5, 16\r\n"
            "0.5,17\r\n2.000000001,0\r\n",
            "0:ffffff/ffffff 500000000:11/ffffff 2000000001:0/ffffff end 2000000001");
        row("CSV starting later", "1.25,1\n", "1250000000:1/ffffff end 1250000000");
        // Every declaration of one code names the same signal, however often it is made.
        row("one code for two lines",
            "$var wire 1 a bit0 $end\n$var wire 1 a bit1 $end\n$enddefinitions $end\n#0\n1a\n",
            "0:3/3 end 0");
        QByteArray declaredOften;
        for (int i = 0; i < 20000; ++i)
            declaredOften += "$var wire 1 a bit" + QByteArray::number(i % 2) + " $end\n";
        row("one code declared 20,000 times", declaredOften + "$enddefinitions $end\n#0\n1a\n",
            "0:3/3 end 0");
        // A line as long as a line may be is read whole, across the pieces it arrives in.
        row("a line as long as the limit", small(longLine("#1 1a #2 0a ", "#3 1a")),
            "1:1/1 2:0/1 3:1/1 end 3");
    }

    void reads()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        QCOMPARE(outcome(text), expected);
    }

    // Each mistake names the line of the file it is on; nothing comes of the file.
    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, const QByteArray &text, const char *expected) {
            QTest::newRow(name) << text << QString::fromLatin1(expected);
        };
        row("time going back", small("#0\n1a\n#10\n0a\n#9\n1a\n"),
            "error 11: the time #9 comes before #10: times may only grow");
        row("unknown wire", "$var wire 1 a bit0 $end\n$var wire 1 c clk $end\n$enddefinitions $end",
            "error 2: unknown wire 'clk'");
        row("line 24", "$var wire 1 a bit24 $end\n", "error 1: unknown wire 'bit24'");
        row("a line two bits wide", "$var wire 2 a bit3 $end\n",
            "error 1: the wire bit3 is 2 bits");
        row("a vector too wide", "$var wire 32 v lines $end\n", "error 1: the vector lines is 32");
        row("no line among the wires", "$var wire 1 d dir0 $end\n$enddefinitions $end\n",
            "error 2: no wire of the file is a line");
        row("a code no $var declares", small("#0\n1q\n"),
            "error 8: no $var declares the wire "
            "code 'q'");
        row("a vector value with no code", small("#0\nb01"), "error 8: the value 01 names no wire");
        row("a real value", small("#0\nr1.5 a\n"), "error 8: a real value");
        row("garbage in the values", small("#0\nhello\n"), "error 8: 'hello' is no value change");
        row("a stamp that is no number", small("#0x10\n"), "error 7: #0x10 is no time stamp");
        row("a stamp too far off", small("#99999999999999999", "1 s"),
            "error 7: the time #99999999999999999 is too far off");
        row("a time scale of 3 ns", small("", "3 ns"), "error 1: the time scale '3ns' is none");
        row("a command never closed", "$var wire 1 a bit0 $end\n$comment the end\n",
            "error 2: $comment is not closed with $end");
        row("no $enddefinitions", "$var wire 1 a bit0 $end\n",
            "error 1: the file ends before $enddefinitions");
        row("values in the declarations", "$var wire 1 a bit0 $end\n1a\n",
            "error 2: '1a' comes before $enddefinitions");
        row("empty file", "\n  \n", "error 0: the file is empty");
        row("CSV time going back", "0,1\n\n1.5,2\n1.25,3\n",
            "error 4: the time 1.25 comes before 1.5");
        row("CSV of three fields", "0,1\n1,2,3\n",
            "error 2: a row is seconds,value: this one has 3");
        row("CSV time negative", "-1,1\n", "error 1: '-1' is no time");
        row("CSV time with ten places", "0.0000000001,1\n", "error 1: '0.0000000001' is no time");
        row("CSV time as an exponent", "1e3,1\n", "error 1: '1e3' is no time");
        row("CSV value past 24 lines", "0,0x1000000\n", "error 1: '0x1000000' is no value");
        row("CSV value negative", "0,-1\n", "error 1: '-1' is no value");
        row("CSV header alone", "seconds,value\n", "error 1: the file holds no row");
        row("CSV words after the first row", "0,1\nseconds,value\n",
            "error 2: 'seconds' is no time");
        // A line past the limit is refused whole, not read as the pieces it would make.
        row("a line one byte too long", small(longLine("#1 1a #2 0a ", "#3 1a").chopped(1) + "x\n"),
            "error 7: the line is longer than 1048576 bytes");
        row("a row too long to be two",
            "0,0\n0,1" + QByteArray(RecordingReader::kLongestLine, ' ') + "5,2\n",
            "error 2: the line is longer than 1048576 bytes");
        QByteArray comment = "$var wire 1 a bit0 $end\n$comment";
        for (int i = 0; i < 100000; ++i)
            comment += " and on";
        row("a comment that never ends", comment, "error 2: $comment is not closed with $end");
    }

    void refuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const QString got = outcome(text);
        QVERIFY2(got.startsWith(expected), qPrintable(got.left(200)));
    }

    // Past what it keeps in memory a store goes to disk, and gives back every change as it was,
    // each time it is read: times a nanosecond apart and centuries apart, lines that change.
    void storeGivesBackWhatItKept()
    {
        ChangeStore store(64);
        QList<RecordedChange> kept;
        int64_t ns = 0;
        for (uint32_t i = 0; i < 5000; ++i) {
            ns += i == 4000 ? int64_t(1) << 62 : int64_t(i % 7) * 999983;
            const uint32_t known = i % 100 < 50 ? 0xFFFFFFu : 0x0000FFu;
            kept.append({ns, (i * 2654435761u) & known, known});
            QVERIFY(store.append(kept.last()));
        }
        QVERIFY(store.onDisk());
        QCOMPARE(store.size(), quint64(kept.size()));
        QCOMPARE(readBack(store), kept);
        QCOMPARE(readBack(store), kept); // a loop reads it again
    }

    // A recording that outgrows the reader's memory plays the same as one that does not.
    void aLongRecordingReadsTheSameFromDisk()
    {
        QByteArray rows = "seconds,value\n";
        for (int i = 0; i < 20000; ++i)
            rows += QByteArray::number(i / 1000) + '.' +
                    QByteArray::number(i % 1000).rightJustified(3, '0') + ',' +
                    QByteArray::number(i * 7 % 0x1000000) + '\n';
        QList<RecordedChange> got[2];
        for (const qsizetype memory : {qsizetype(1) << 30, qsizetype(64)}) {
            RecordingReader reader(memory);
            // In pieces of a few bytes, as a pipe may give them.
            for (qsizetype at = 0; at < rows.size(); at += 7)
                QVERIFY(
                    reader.feed(rows.constData() + at, std::min<qsizetype>(7, rows.size() - at)));
            std::optional<Recording> recording = reader.finish();
            QVERIFY2(recording, qPrintable(reader.error().message));
            QCOMPARE(recording->changes.onDisk(), memory == 64);
            QCOMPARE(recording->lengthNs, 19999000000);
            got[memory == 64] = readBack(recording->changes);
        }
        QCOMPARE(got[0].size(), 20000);
        QCOMPARE(got[0].last(), (RecordedChange{19999000000, 19999 * 7, 0xFFFFFF}));
        QCOMPARE(got[1], got[0]);
    }
};

QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
