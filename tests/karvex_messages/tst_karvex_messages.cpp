// The card component's messages: every catalogue text in both languages byte for byte, the
// captions, the exception of code 4 and the codes and languages without an entry.
#include "FakeAppServices.h"
#include "KarvexProbe.h"

#include <QTest>
#include <climits>

using namespace karvex;

namespace {

// The given lines, each followed by line feed then carriage return.
QString lines(std::initializer_list<const char *> parts)
{
    // Because every part, an empty one included, gets its own "\n\r", a trailing "" adds one more
    // break. For example, {"a", ""} gives "a\n\r\n\r", and an empty list gives an empty string.
    QString text;
    for (const char *p : parts)
        text += QString::fromUtf8(p) + QStringLiteral("\n\r");
    return text;
}

// The error caption. The rows expect it for codes 1 to 3 and 8 to 13, for every code without an
// entry, and as the stored caption of code 4.
const QString kError = QStringLiteral("SELF TKarvex Component - Error");
// The test caption. Only codes 5, 6 and 7 use it.
const QString kTest = QStringLiteral("SELF TKarvex - Component test message.");

} // namespace

// Each slot creates its own FakeAppScope and reads back what was reported through app.fake.boxes,
// where each box carries text, caption and flags. It also reads the component's stored text and
// caption through KarvexProbe.
class TestKarvexMessages : public QObject
{
    Q_OBJECT

private slots:
    // Card number 8 and detail text "3" in every row: only codes 1 (German) and 6 show the
    // detail, only 5, 12 and 13 the card number.
    void catalogue_data()
    {
        // A row holds the code reported, the language as a plain int, the exact expected text and
        // the expected caption.
        QTest::addColumn<KarvexMessage>("code");
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        using enum KarvexMessage;
        // The languages are held as ints rather than TKarvex::TQUSBLanguage, so the same column
        // can also carry ordinals outside the enumeration, such as 7 and 255 below.
        const int en = TKarvex::English;
        const int de = TKarvex::German;

        // Row names read "code language". In the German row the detail "3" appears after "Karte
        // :", while the English row has no place for it.
        QTest::newRow("1 en") << CardNotStarted << en
                              << lines({"Could not start your USB card. Something was wrong !",
                                        "Please, check your ", "USB wire or QUSB-TLL-24 card."})
                              << kError;
        QTest::newRow("1 de") << CardNotStarted << de
                              << lines({"System konnte die USB - Karte : 3 nicht starten.",
                                        "Bitte überprüfen Sie deshalb ihr",
                                        "USB-Kabel oder die QUSB-TLL-24 Karte."})
                              << kError;
        QTest::newRow("2 en") << DriverNotAllowed << en
                              << lines({"Sorry, these DRIVER are not allowed for",
                                        "Windows NT 3.51 or NT 4.0.",
                                        "Check your windows version, please."})
                              << kError;
        QTest::newRow("2 de") << DriverNotAllowed << de
                              << lines({"Der Treiber ist nicht erlaubt für dieses Windows-System:",
                                        "Windows NT 3.51 or NT 4.0.",
                                        "Bittte überprüfen Sie ihr Winodws-System."})
                              << kError;
        QTest::newRow("3 en") << NotActivated << en
                              << lines({"Could not start your USB card. Something was wrong !",
                                        "Please, check your ", "IOActive variable"})
                              << kError;
        QTest::newRow("3 de") << NotActivated << de
                              << lines({"System konnte die USB - Karte nicht starten.",
                                        "Bitte überprüfen Sie in der Komponente, ob die",
                                        "IOActive Variable gesetzt wurde!"})
                              << kError;
        // The card number 8 comes from setUSBportAddr(8) in catalogue(). The trailing "" leaves
        // the text ending in two "\n\r" breaks.
        QTest::newRow("5 en") << SelfTestStarted << en
                              << lines({"Selftest of your USB card: 8 are started",
                                        "If there an error, please check your card.", ""})
                              << kTest;
        QTest::newRow("5 de")
            << SelfTestStarted << de
            << lines({"Selbsttest von der USB-Karte: 8 wurde gestartet",
                      "Wenn hier ein Fehler auftritt, so überprüfen Sie bitte die USB-Karte.", "",
                      "ACHTUNG", "", "Die Ports werden auf Ausgang geschaltet!!!"})
            << kTest;
        // Here the detail "3" shows up joined to "Bit". Unlike the German row, the English text
        // ends with an empty line.
        QTest::newRow("6 en") << PullInputLow << en
                              << lines({"Attation, these selftest are check your input channel.",
                                        "Push an Bit3 to 0 voltage on your USB card, please", ""})
                              << kTest;
        QTest::newRow("6 de") << PullInputLow << de
                              << lines({"ACHTUNG:, der Selbsttest pürft jetzt die INPUT-Ports.",
                                        "Legen Sie bitte die Leitung Bit3 auf 0 Volt, an ihrer "
                                        "USB-Karte"})
                              << kTest;
        QTest::newRow("7 en") << SelfTestClosed << en
                              << lines({"Self test was closed at these moment.",
                                        "If there an error, please check your card."})
                              << kTest;
        QTest::newRow("7 de")
            << SelfTestClosed << de
            << lines({"Der Selbsttest wird gerade geschlossen, etwas geduldt bitte.",
                      "Wenn hier ein Fehler auftritt, so überprüfen Sie bitte die USB-Karte."})
            << kTest;
        // This literal is exactly what lines() would build from the same two parts. The "8,
        // language 7" row below expects that lines() form for the same code, so the two rows
        // agree.
        QTest::newRow("8 en") << PortNotOpen << en
                              << QStringLiteral("Sorry, these USB port are not open.\n\r"
                                                "Check your parameter, please.\n\r")
                              << kError;
        QTest::newRow("8 de") << PortNotOpen << de
                              << lines({"Der USB Port ist leider nicht offen.",
                                        "Bitte überprüfen Sie ihre Parameter."})
                              << kError;
        QTest::newRow("9 en") << Busy << en
                              << lines({"Wait please, your USB driver init a card these moment.",
                                        "For deactive message, check internal variable USBProcess",
                                        "for activate, please."})
                              << kError;
        QTest::newRow("9 de")
            << Busy << de
            << lines({"Bitte warten, da gearde der USB-Treiber die Karte initialisiert.",
                      "Zum deaktivieren dieser Funktion, siehe Systemvariable USBProcess"})
            << kError;
        // Code 10 has a single line in each language, so its text is that line plus one break.
        QTest::newRow("10 en") << NoFunction << en << lines({"Sorry, none function."}) << kError;
        QTest::newRow("10 de") << NoFunction << de << lines({"Keine Function."}) << kError;
        QTest::newRow("11 en") << DriverNotFound << en
                               << lines({"Sorry, Karvex has not found qlibxdrv.sys.",
                                         "Please, check your Windows 98, W2K or XP system",
                                         "of these DLL and executation program."})
                               << kError;
        QTest::newRow("11 de")
            << DriverNotFound << de
            << lines({"Die Karvex Komponente hat den USB- Treiber oder die USB-",
                      "Karte nicht gefunden.  Bittte überprüfen Sie ihr Winodws-System."})
            << kError;
        // The card number is appended with no space ("card8", "USB-Karte8"), and the detail text
        // does not appear in codes 12 and 13.
        QTest::newRow("12 en") << MeasureHigh << en
                               << lines({"Attation, these selftest are check your output channel.",
                                         "Check wire line Bit 0 -  Bit 32 at 5 volt, ",
                                         "on your USB card8, please.", "", "Attation", "",
                                         "A value of 3.6x volt are ready."})
                               << kError;
        QTest::newRow("12 de") << MeasureHigh << de
                               << lines({"ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports.",
                                         "Bitte prüfen Sie die Leitungen Bit 0 -  Bit 32 auf 5 "
                                         "Volt, ",
                                         "an ihrer USB-Karte8", "", "ACHTUNG", "",
                                         "Ein Wert von 3.6x Volt wäre in Ordnung."})
                               << kError;
        QTest::newRow("13 en") << MeasureLow << en
                               << lines({"Attation, these selftest are check your output channel.",
                                         "Check wire line Bit 0 -  Bit 32 at 0 volt, ",
                                         "on your USB card8, please.", "", "Attation", "",
                                         "A value of 0.7x volt are ready."})
                               << kError;
        QTest::newRow("13 de") << MeasureLow << de
                               << lines({"ACHTUNG:, der Selbsttest pürft jetzt die OUTPUT-Ports.",
                                         "Bitte prüfen Sie die Leitungen Bit 0 -  Bit 32 auf 0 "
                                         "Volt, ",
                                         "an ihrer USB-Karte8", "", "ACHTUNG", "",
                                         "Ein Wert von 0.7x Volt wäre in Ordnung."})
                               << kError;
        // No entry: one line break, error caption, in either language.
        const QString empty = QStringLiteral("\n\r");
        // Codes 0 and 14 lie just outside the catalogue, which runs from 1 to 13. Each still
        // yields a box, holding only a break and carrying the error caption.
        QTest::newRow("0") << KarvexMessage(0) << en << empty << kError;
        QTest::newRow("14 de") << KarvexMessage(14) << de << empty << kError;
        // The values -1, INT_MIN and INT_MAX cover both ends of the int range, so an out-of-range
        // code must fall through to the empty entry rather than index anything.
        QTest::newRow("-1 (unsigned: huge)") << KarvexMessage(-1) << en << empty << kError;
        QTest::newRow("INT_MIN") << KarvexMessage(INT_MIN) << de << empty << kError;
        QTest::newRow("INT_MAX") << KarvexMessage(INT_MAX) << en << empty << kError;
        // A language ordinal outside the enumeration reads as English.
        QTest::newRow("8, language 7")
            << PortNotOpen << 7
            << lines({"Sorry, these USB port are not open.", "Check your parameter, please."})
            << kError;
        // The text matches the "5 en" row exactly, so an ordinal of 255 behaves like English.
        QTest::newRow("5, language 255")
            << SelfTestStarted << 255
            << lines({"Selftest of your USB card: 8 are started",
                      "If there an error, please check your card.", ""})
            << kTest;
    }
    // For every row, one report must give exactly one box, and that box must carry the flag passed
    // in unchanged. The component's stored text and caption afterwards must equal what the box
    // showed.
    void catalogue()
    {
        QFETCH(KarvexMessage, code);
        QFETCH(int, language);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setUSBportAddr(8);
        // This asserts that the USBLanguage property accepts a plain int. That is what lets rows
        // feed ordinals like 7 and 255 straight to the component.
        QVERIFY(k.setProperty("USBLanguage", language));
        KarvexProbe::report(k, code, QStringLiteral("3"), karvex::BoxFlag::IconInformation);
        QCOMPARE(app.fake.boxes.size(), 1);
        QCOMPARE(app.fake.boxes[0].text, text);
        QCOMPARE(app.fake.boxes[0].caption, caption);
        QCOMPARE(app.fake.boxes[0].flags, karvex::BoxFlag::IconInformation);
        QCOMPARE(KarvexProbe::messageText(k), text);
        QCOMPARE(KarvexProbe::messageCaption(k), caption);
    }

    // Code 4 appears in neither language's catalogue rows, because it raises instead of showing a
    // box. These rows give its text in each language.
    void code4Raises_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("en") << int(TKarvex::English)
                            << lines({"Sorry, QUSB.DLL are not in your",
                                      "current path. Check your system, please.", ""});
        QTest::newRow("de") << int(TKarvex::German)
                            << lines({"Leider fehlt die QUSB.DLL Sie befindet sich nicht",
                                      "im aktuellen System32 - Verzeichnis.",
                                      "Bitte überprüfen Sie ihr System."});
    }
    // Code 4 raises EKarvexComponentExists, and both Message() and what() must carry the catalogue
    // text. No box is recorded, yet the text and the error caption are still stored on the
    // component.
    void code4Raises()
    {
        QFETCH(int, language);
        QFETCH(QString, text);
        FakeAppScope app;
        TKarvex k(nullptr);
        // Here the language is set through the typed setter, unlike the property write used in
        // catalogue(). Both paths are covered this way.
        k.setUSBLanguage(TKarvex::TQUSBLanguage(language));
        try {
            KarvexProbe::report(k, KarvexMessage::LibraryMissing, QString(),
                                karvex::BoxFlag::IconWarning);
            // This line is reached only if report() returns normally, which fails the case.
            QFAIL("code 4 must raise");
        } catch (const EKarvexComponentExists &e) {
            QCOMPARE(e.Message(), text);
            // The raised text must come back unchanged when what() is decoded as UTF-8.
            QCOMPARE(QString::fromUtf8(e.what()), text);
        }
        // Raising replaces showing: the fake records no box at all for code 4.
        QVERIFY(app.fake.boxes.isEmpty());
        QCOMPARE(KarvexProbe::messageText(k), text);
        QCOMPARE(KarvexProbe::messageCaption(k), kError);
    }

    // Designed components have no instance name: captions use the name the component has when
    // the message is made, and the rename presets the caption that every report rebuilds.
    void captionOfDesignedComponentFollowsItsName()
    {
        FakeAppScope app;
        TComponent form;
        form.setDesigning(true);
        TKarvex k(&form);
        QCOMPARE(KarvexProbe::instanceName(k), QString());
        KarvexProbe::report(k, KarvexMessage::NoFunction, QString(), karvex::BoxFlag::IconWarning);
        // The rename alone rebuilds the stored caption from the new name. The caption already
        // shown in box 0 keeps the old empty name.
        k.setName(QStringLiteral("Karvex1"));
        QCOMPARE(KarvexProbe::messageCaption(k), QStringLiteral("Karvex1 Component - Error"));
        KarvexProbe::report(k, KarvexMessage::PullInputLow, QString(),
                            karvex::BoxFlag::IconWarning);
        QCOMPARE(app.fake.boxes.size(), 2);
        QCOMPARE(app.fake.boxes[0].caption, QStringLiteral(" Component - Error"));
        QCOMPARE(app.fake.boxes[1].caption, QStringLiteral("Karvex1 - Component test message."));
        // Renaming changes the caption, but the instance name read by the probe stays empty.
        QCOMPARE(KarvexProbe::instanceName(k), QString());
    }

    // At runtime, the name set with setName does not reach captions: the error caption keeps its
    // fixed prefix.
    void runtimeInstanceKeepsItsNameInCaptions()
    {
        FakeAppScope app;
        TKarvex k(nullptr);
        k.setName(QStringLiteral("Karvex1"));
        KarvexProbe::report(k, KarvexMessage::PortNotOpen, QString(), karvex::BoxFlag::IconWarning);
        QCOMPARE(app.fake.boxes[0].caption, kError);
    }

    // The language is read when a report is made, not when it changes. A switch therefore leaves
    // the stored English text in place until the next report.
    void languageSwitchAppliesFromTheNextReport()
    {
        FakeAppScope app;
        TKarvex k(nullptr);
        KarvexProbe::report(k, KarvexMessage::NoFunction, QString(), karvex::BoxFlag::IconWarning);
        k.setProperty("USBLanguage", QVariant::fromValue(TKarvex::German));
        // Right after the switch, the stored text is still the English text of the earlier report.
        QCOMPARE(KarvexProbe::messageText(k), lines({"Sorry, none function."}));
        KarvexProbe::report(k, KarvexMessage::NoFunction, QString(), karvex::BoxFlag::IconWarning);
        QCOMPARE(app.fake.boxes[1].text, lines({"Keine Function."}));
    }

    // A report from inside an open box: the open box keeps what it was opened with.
    void nestedReportRebuildsTheStoredTexts()
    {
        FakeAppScope app;
        TKarvex k(nullptr);
        // The callback receives each box and its index. Only the first box, n == 0, makes a second
        // report, so the nesting happens exactly once.
        app.fake.onBox = [&](const FakeBox &, int n) {
            if (n == 0)
                KarvexProbe::report(k, KarvexMessage::SelfTestClosed, QString(),
                                    karvex::BoxFlag::IconInformation);
        };
        KarvexProbe::report(k, KarvexMessage::PortNotOpen, QString(), karvex::BoxFlag::IconWarning);
        // The outer box and the nested box are both recorded, in order. The outer box keeps the
        // error caption it was opened with.
        QCOMPARE(app.fake.boxes.size(), 2);
        QCOMPARE(app.fake.boxes[0].caption, kError);
        QCOMPARE(app.fake.boxes[1].caption, kTest);
        // The stored caption and text end up as those of the nested report, since it ran last.
        QCOMPARE(KarvexProbe::messageCaption(k), kTest);
        QCOMPARE(KarvexProbe::messageText(k), textOf(k, KarvexMessage::SelfTestClosed));
    }
};

// Runs the class under a QCoreApplication, so no GUI application object is needed.
QTEST_GUILESS_MAIN(TestKarvexMessages)
#include "tst_karvex_messages.moc"
