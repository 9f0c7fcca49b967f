// The probe's output modules as a caller drives them: what each hands its sink for a start, an
// event and a gap, and what the VCD module leaves on disk, also when a file may not be written.
#include "CaptureOutput.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace {

const CaptureStart kStart{3, QStringLiteral("lab"), 0xffff00, 0x1};

QSimEvent writeEvent()
{
    QSimEvent event{};
    event.seq = 17;
    event.kind = QSIM_EV_WRITE;
    event.card = 2;
    event.value = 0x55;
    event.pid = 4242;
    return event;
}

// Descriptors this process holds, to see that a failed open leaves none behind.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

} // namespace

class TestCaptureOutput : public QObject
{
    Q_OBJECT

private slots:
    void textLines()
    {
        QStringList lines;
        TextOutput text([&lines](const QString &line) { lines.append(line); });
        text.begin(kStart);
        text.change(1'500'000'000, writeEvent(), 0xffff55, 0x1);
        text.gap(18, 4); // said on standard error by the caller, not in the capture
        QCOMPARE(text.end(2'000'000'000), QStringList());
        QCOMPARE(lines, (QStringList{"0.000000 start lines 0xffff00 directions out,in,in",
                                     "1.500000 pid 4242 write 0x000055 lines 0xffff55"}));
    }

    void jsonLines()
    {
        QStringList lines;
        JsonOutput json([&lines](const QJsonObject &object) {
            lines.append(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        });
        json.begin(kStart);
        json.change(1'500'000'000, writeEvent(), 0xffff55, 0x3);
        json.gap(18, 4);
        QCOMPARE(lines, (QStringList{
                            "{\"bench\":\"lab\",\"card\":3,\"directions\":[\"out\",\"in\",\"in\"],"
                            "\"event\":\"start\",\"lines\":\"0xffff00\",\"time\":0}",
                            "{\"directions\":[\"out\",\"out\",\"in\"],\"event\":\"write\","
                            "\"lines\":\"0xffff55\",\"pid\":4242,\"seq\":17,\"time\":1.5,"
                            "\"value\":85}",
                            "{\"event\":\"gap\",\"first\":18,\"lost\":4}"}));
    }

    // The capture and its save file, the change at its microsecond and the end time after it.
    void vcdFileAndSaveFile()
    {
        QTemporaryDir dir;
        const QString vcdPath = dir.filePath(QStringLiteral("c.vcd"));
        const QString savePath = dir.filePath(QStringLiteral("c.gtkw"));
        QString error;
        std::unique_ptr<VcdOutput> vcd = VcdOutput::open(vcdPath, savePath, false, error);
        QVERIFY2(vcd, qPrintable(error));
        vcd->begin(kStart);
        vcd->change(2'500'000, writeEvent(), 0xffff01, 0x1);
        QVERIFY(vcd->flush(error));
        QCOMPARE(vcd->end(3'000'000), QStringList());
        QFile file(vcdPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.contains("$scope module card3 $end"));
        QVERIFY2(text.endsWith("#2500\n1!\n#3000\n"), text.right(40).constData());
        QFile save(savePath);
        QVERIFY(save.open(QIODevice::ReadOnly));
        QVERIFY(save.readAll().contains("[dumpfile] \"" + vcdPath.toUtf8() + "\""));
    }

    // A save file that may not be written refuses the whole output before anything is
    // recorded, names the file, and leaves no descriptor open (the capture's own included).
    void vcdRefusesAndLeaksNothing_data()
    {
        QTest::addColumn<QString>("vcdName");
        QTest::addColumn<QString>("saveName");
        QTest::addColumn<QString>("refused"); // the name the error starts with
        QTest::newRow("save file a folder") << "c.vcd"
                                            << "sub"
                                            << "sub";
        QTest::newRow("capture a folder") << "sub"
                                          << "c.gtkw"
                                          << "sub";
        QTest::newRow("save file a link") << "c.vcd"
                                          << "link"
                                          << "link";
    }

    void vcdRefusesAndLeaksNothing()
    {
        QFETCH(QString, vcdName);
        QFETCH(QString, saveName);
        QFETCH(QString, refused);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("target")),
                            dir.filePath(QStringLiteral("link"))));
        const int before = openDescriptors();
        QString error;
        QVERIFY(!VcdOutput::open(dir.filePath(vcdName), dir.filePath(saveName), false, error));
        QVERIFY2(error.startsWith(QStringLiteral("cannot write %1: ").arg(dir.filePath(refused))),
                 qPrintable(error));
        QCOMPARE(openDescriptors(), before);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("target"))));
    }
};

QTEST_GUILESS_MAIN(TestCaptureOutput)
#include "tst_captureoutput.moc"
