// The small front of karvex beside the full program's get, in one process on a private bench:
// the same card-library calls in the same order, and the same line printed.
#include "FrontGet.h"
#include "Help.h"
#include "Values.h"
#include "Verbs.h"

#include <karvex/qlib32sim.h>

#include <QTest>

namespace {

// The calls since the last clear, as "open(1,0)=H ..." with the handle as H (it is a number the
// library chooses) and the card information block's address left out (it is the caller's memory).
QString callLog()
{
    QStringList calls;
    // Handle from the latest open that returned nonzero; until one appears, no value is shown as
    // H.
    uint32_t handle = 0;
    for (uint32_t i = 0; i < QSimCallCount(); ++i) {
        QSimCall call{};
        // Stops at the first index the simulator will not give, so the log ends there.
        if (!QSimCallAt(i, &call))
            break;
        // Taken before the lambda below is made, so the open's own result already prints as H, as
        // do all later calls passing the same number.
        if (call.function == QSIM_OPEN_CARD && call.result != 0)
            handle = call.result;
        // Zero is never shown as H, so a zero argument stays a plain 0 even before any open.
        const auto word = [handle](uint32_t value) {
            return handle != 0 && value == handle ? QStringLiteral("H") : QString::number(value);
        };
        QStringList args;
        // Every call shows four arguments. For the card-information call the second one is the
        // caller's block address, which differs between runs, so it is replaced by a fixed word.
        for (int a = 0; a < 4; ++a)
            args.append(call.function == QSIM_GET_CARD_INFO && a == 1 ? QStringLiteral("block")
                                                                      : word(call.args[a]));
        // The function prints as its number, giving entries such as "N(1,0,0,0)=H".
        calls.append(QStringLiteral("%1(%2)=%3")
                         .arg(call.function)
                         .arg(args.join(QLatin1Char(',')), word(call.result)));
    }
    return calls.join(QLatin1Char(' '));
}

// The full program's get, run as its main runs a verb; its line goes to standard output.
int fullGet(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Treats a single-dash word such as "-json" as the long option, the way the full program reads
    // its command line.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const auto [json, lang, help] = commonOptions();
    const Verb verb = getVerb();
    // The get verb's own options plus the three common ones, so the parser accepts everything the
    // full program's get accepts.
    parser.addOptions(verb.options + QList{json, lang, help});
    // The parser takes its first word as the program name, so "karvex" is put in front. A parse
    // failure returns -1, which the test's comparison with 0 rejects.
    if (!parser.parse(QStringList{QStringLiteral("karvex")} + arguments))
        return -1;
    Stopper stopper;
    KarvexServices services;
    // Installs the services for the run's duration; the verb reaches them while it runs.
    karvex::ScopedAppServices use(services);
    Output out(parser.isSet(json), stopper);
    Invocation invocation{QStringLiteral("get"),
                          parser.positionalArguments(),
                          parser,
                          parseLanguage(parser.value(lang)),
                          out,
                          stopper,
                          services};
    return verb.run(invocation);
}

} // namespace

class TestKarvexFront : public QObject
{
    Q_OBJECT

private slots:
    // Each test function and each data row starts with no cards attached and an empty call log.
    void init() { QSimReset(); }

    void sameCallsAsTheFullProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("attach"); // a card to plug at this number besides card 1
        QTest::addColumn<uint32_t>("inputs");
        QTest::addColumn<QString>("printed");
        // Plain output prints the hex value only, as six digits.
        QTest::newRow("card 1") << QStringList{"get", "1"} << 0 << 0xffffffu
                                << QStringLiteral("0xffffff\n");
        // 0x0a0b0c is 10·65536 + 11·256 + 12 = 658188, the JSON "value".
        QTest::newRow("card 1, inputs low, JSON")
            << QStringList{"--json", "get", "1"} << 0 << 0x0a0b0cu
            << QStringLiteral(
                   "{\"card\":1,\"directions\":[\"in\",\"in\",\"in\"],\"hex\":\"0x0a0b0c\","
                   "\"value\":658188}\n");
        // Card 8 is simulator slot 7; card 1 is attached as well, so the search must pick 8.
        QTest::newRow("card 8, JSON after the card")
            << QStringList{"get", "8", "--json"} << 8 << 0xffffffu
            << QStringLiteral("{\"card\":8,\"directions\":[\"in\",\"in\",\"in\"],\"hex\":"
                              "\"0xffffff\",\"value\":16777215}\n");
    }

    void sameCallsAsTheFullProgram()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, attach);
        QFETCH(uint32_t, inputs);
        QFETCH(QString, printed);
        // Slot 0 (card 1) is always attached; a row may add one more card.
        QSimAttach(0);
        if (attach > 0)
            QSimAttach(uint32_t(attach - 1));
        // Card numbers start at 1, simulator slots at 0, so the inputs go to slot card - 1.
        const uint32_t card = attach > 0 ? uint32_t(attach) : 1u;
        QSimSetInputLevels(card - 1, inputs);

        // The byte arrays are filled before any pointer is taken and never changed, so the argv
        // pointers stay valid.
        std::vector<QByteArray> words{"karvex"};
        for (const QString &argument : arguments)
            words.push_back(argument.toUtf8());
        std::vector<const char *> argv;
        for (const QByteArray &word : words)
            argv.push_back(word.constData());
        const auto request = karvex::front::parseGet(int(argv.size()), argv.data());
        QVERIFY(request);
        // Cleared after parsing and setup, so the log holds only the calls made by readCard.
        QSimClearCalls();
        char line[karvex::front::kLineSize];
        QVERIFY(karvex::front::readCard(*request, line));
        QCOMPARE(QString::fromUtf8(line), printed);
        const QString front = callLog();

        QSimClearCalls();
        // fullGet runs the verb directly without its name, so the words after "get" come first and
        // those before it follow: "--json get 1" becomes "1 --json".
        QCOMPARE(fullGet(arguments.mid(arguments.indexOf(QStringLiteral("get")) + 1) +
                         arguments.mid(0, arguments.indexOf(QStringLiteral("get")))),
                 0);
        QCOMPARE(front, callLog());
        // The front's first call must be the open, with the TTL-24 card type and the card's slot,
        // returning the handle.
        QVERIFY2(front.startsWith(QStringLiteral("%1(%2,%3,0,0)=H ")
                                      .arg(QSIM_OPEN_CARD)
                                      .arg(QAPI_CARD_TYPE_TTL24)
                                      .arg(card - 1)),
                 qPrintable(front));
        // Both paths must close every handle they opened.
        QCOMPARE(QSimOpenHandleCount(), 0u);
    }

    // A card that gives no handle is the full program's to explain: the front prints nothing.
    void noHandleIsLeftToTheFullProgram()
    {
        // Only card 1 is present, so card 2 gives no handle.
        QSimAttach(0);
        const char *argv[] = {"karvex", "get", "2"};
        const auto request = karvex::front::parseGet(3, argv);
        QVERIFY(request);
        char line[karvex::front::kLineSize];
        // A failed read must leave no open handle behind.
        QVERIFY(!karvex::front::readCard(*request, line));
        QCOMPARE(QSimOpenHandleCount(), 0u);
    }

    // Only the plain get is the front's; anything else goes to the full program unread.
    void otherCommandLinesAreNotTheFronts_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("front");
        const auto row = [](const char *name, QStringList arguments, bool front) {
            QTest::newRow(name) << arguments << front;
        };
        row("get 1", {"get", "1"}, true);
        row("--json before and after", {"--json", "get", "1"}, true);
        row("nothing", {}, false);
        row("get alone", {"get"}, false);
        // Only the single digits 1 to 8 are accepted; the rows for 0, 9, 10 and "0x1" check this.
        row("card 0", {"get", "0"}, false);
        row("card 9", {"get", "9"}, false);
        row("card 10", {"get", "10"}, false);
        row("card 0x1", {"get", "0x1"}, false);
        row("two cards", {"get", "1", "2"}, false);
        row("lines named", {"get", "1", "0", "4"}, false);
        row("--port", {"get", "1", "--port", "0"}, false);
        row("--check", {"get", "1", "--check"}, false);
        row("--json twice", {"--json", "get", "1", "--json"}, false);
        // The full program's parser would read "-json" as the option, but the front leaves it to
        // the full program.
        row("-json", {"get", "1", "-json"}, false);
        row("--json=true", {"get", "1", "--json=true"}, false);
        row("--lang", {"get", "1", "--lang", "de"}, false);
        row("--help", {"get", "1", "--help"}, false);
        row("--version", {"--version"}, false);
        row("card before the verb", {"1", "get"}, false);
        row("another verb", {"set", "1", "0x55"}, false);
        row("get twice", {"get", "get", "1"}, false);
    }

    void otherCommandLinesAreNotTheFronts()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, front);
        // Built the same way as in sameCallsAsTheFullProgram, with "karvex" as the program name.
        std::vector<QByteArray> words{"karvex"};
        for (const QString &argument : arguments)
            words.push_back(argument.toUtf8());
        std::vector<const char *> argv;
        for (const QByteArray &word : words)
            argv.push_back(word.constData());
        QCOMPARE(bool(karvex::front::parseGet(int(argv.size()), argv.data())), front);
    }
};

// Runs without a GUI application object.
QTEST_GUILESS_MAIN(TestKarvexFront)
#include "tst_karvexfront.moc"
