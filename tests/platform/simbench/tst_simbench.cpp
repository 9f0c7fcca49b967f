// The bench that programs share: what one program does another sees, a card is held by one
// program at a time and freed when that program dies, bench files that are not ours are refused,
// and the event ring tells a reader what happened and what it missed. Other programs are this
// binary started again as a helper that obeys one command per line on stdin.
#include "SimCards.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A bus error that is none of the bench's: a file of the program's own, mapped, then cut short
// and touched.
void touchACutFile()
{
    // mkstemp fills in the Xs; the name is unlinked at once, so the file lives only as long as its
    // descriptor and mapping.
    char path[] = "/tmp/karvex-own-XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    // One page of file backs the mapping; if any step fails the helper returns without a fault and
    // writes no answer.
    if (fd < 0 || ::ftruncate(fd, 4096) != 0)
        return;
    auto *p = static_cast<volatile char *>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // Cutting the file to zero after mapping leaves the mapped page with nothing behind it, so the
    // write below raises SIGBUS at an address outside any bench.
    if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        return;
    p[0] = 1;
}

// Exit code 3 is what foreignBusErrorsAreNotTaken looks for to know this handler, not the
// library's, got the fault; _exit is safe inside a signal handler.
extern "C" void onOwnBusError(int)
{
    ::_exit(3);
}

// The helper program: "open I", "write H V", "latch I", "inputs I V", "holder I", "attached I",
// "bench", "bus" (a bus error of its own); numbers in any C notation, one answer line each.
int runHelper()
{
    std::string line;
    // The loop ends when stdin closes, which Helper's destructor and errorLines do, so the helper
    // then returns 0 and exits normally.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        std::string a;
        std::string b;
        in >> verb >> a >> b;
        // Base 0 lets stoul read "10", "0x1f" and "017" alike, so commands may give numbers in
        // decimal, hex or octal.
        const auto arg = [](const std::string &s) { return uint32_t(std::stoul(s, nullptr, 0)); };
        if (verb == "open")
            std::printf("%u\n", QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, arg(a)));
        else if (verb == "write")
            std::printf("%u\n", QAPIExtWriteDO32(arg(a), 0, arg(b), 0));
        else if (verb == "latch")
            std::printf("0x%x\n", QSimOutputLatch(arg(a)));
        else if (verb == "inputs") {
            QSimSetInputLevels(arg(a), arg(b));
            std::printf("ok\n");
        } else if (verb == "holder") {
            QSimHolderInfo info{};
            const int state = QSimHolder(arg(a), &info);
            // The answer is the holder state, the holder's pid and its program name, e.g. "1 4242
            // tst_simbench" for a card held by pid 4242.
            std::printf("%d %u %s\n", state, info.pid, info.name);
        } else if (verb == "attached")
            std::printf("%u\n", QSimAttached(arg(a)));
        else if (verb == "bench")
            std::printf("%s\n", QSimBenchName());
        else if (verb == "bus")
            touchACutFile();
        else
            std::printf("?\n");
        // stdout to a pipe is buffered, so without this flush the parent's canReadLine would not
        // see the answer.
        std::fflush(stdout);
    }
    return 0;
}

// Set in initTestCase to the temporary folder; it serves as XDG_RUNTIME_DIR for this program and,
// by default, for every helper.
QString runtimeDir;

// Another program of the same user, on the bench it is told to use.
class Helper
{
public:
    // ownBusHandler: the program sets a SIGBUS handler of its own before it uses the library.
    explicit Helper(const QString &bench, bool ownBusHandler = false)
        : Helper(bench, runtimeDir, ownBusHandler)
    {
    }
    // runtime: the program's XDG_RUNTIME_DIR, none when empty; asUser: the user it runs as.
    Helper(const QString &bench, const QString &runtime, bool ownBusHandler = false,
           uid_t asUser = ::geteuid())
    {
        // The inherited XDG_RUNTIME_DIR is removed first, so an empty runtime really leaves the
        // helper with none.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("XDG_RUNTIME_DIR");
        if (!runtime.isEmpty())
            env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("KARVEX_BENCH", bench);
        process.setProcessEnvironment(env);
        // The modifier runs in the child after fork and before exec; the group is set before the
        // user, since once the user is dropped the group can no longer be changed, and exit code 9
        // marks a failed switch.
        if (asUser != ::geteuid())
            process.setChildProcessModifier([asUser] {
                if (::setresgid(asUser, asUser, asUser) != 0 ||
                    ::setresuid(asUser, asUser, asUser) != 0)
                    ::_exit(9);
            });
        // The helper is this same binary; main sees the flag and runs runHelper instead of the
        // tests.
        process.start(QCoreApplication::applicationFilePath(),
                      {ownBusHandler ? "--bench-helper-own-bus" : "--bench-helper"});
        process.waitForStarted();
    }
    ~Helper()
    {
        // Closing stdin ends the helper's read loop; a helper still running after 5 s is killed,
        // and the last wait collects it.
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }

    void send(const QString &command) { process.write((command + "\n").toUtf8()); }
    // Polls up to 100 times for 100 ms, about 10 s, for a whole line; with none it returns an
    // empty string, which no test's expected answer equals.
    QString answer()
    {
        for (int i = 0; i < 100 && !process.canReadLine(); ++i)
            process.waitForReadyRead(100);
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    QString ask(const QString &command)
    {
        send(command);
        return answer();
    }
    // Ends the helper by closing its stdin, so no command can be sent afterwards; stderr is read
    // only once it has finished, and empty lines are dropped so a trailing newline adds no entry.
    QStringList errorLines()
    {
        process.closeWriteChannel();
        process.waitForFinished(5000);
        return QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    }
    // As uint32_t, to compare with the pid fields of QSimEvent and QSimHolderInfo.
    uint32_t pid() const { return uint32_t(process.processId()); }

    QProcess process;
};

// The pid keeps names apart between test runs and the counter between calls, e.g. "t4242-1" then
// "t4242-2" for pid 4242.
QString freshBenchName()
{
    static int count = 0;
    return QStringLiteral("t%1-%2").arg(::getpid()).arg(++count);
}

// The same path QSimBenchPath reports, as programsShareOneBench checks.
QString benchFile(const QString &name)
{
    return runtimeDir + "/karvex-bench-" + name;
}

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Walks from seq + 1 to the head and stops at the first sequence number QSimEventAt cannot give,
// so the list can be shorter than head - seq.
QList<QSimEvent> eventsSince(uint64_t seq)
{
    QList<QSimEvent> out;
    QSimEvent e{};
    for (uint64_t s = seq + 1; s <= QSimEventHead() && QSimEventAt(s, &e); ++s)
        out << e;
    return out;
}

} // namespace

class TestSimBench : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    // qputenv makes the library in this process use the temporary folder, and helpers get the same
    // folder through runtimeDir.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        runtimeDir = dir.path();
        qputenv("XDG_RUNTIME_DIR", runtimeDir.toUtf8());
        QVERIFY(QSimUseBench("private"));
    }
    void cleanup()
    {
        // Every test starts on the private bench with an empty runtime folder: leaving a bench
        // closes what was held there, and removing every file, special ones included, drops all
        // benches the last test made.
        QVERIFY(QSimUseBench("private"));
        for (const QString &f : QDir(runtimeDir).entryList(QDir::Files | QDir::System))
            QFile::remove(runtimeDir + "/" + f);
    }

    void programsShareOneBench()
    {
        const QString name = freshBenchName();
        QVERIFY(QSimUseBench(name.toUtf8()));
        QCOMPARE(QString(QSimBenchName()), name);
        QCOMPARE(QString(QSimBenchPath()), benchFile(name));
        // Qt reports the current user's rights both as Owner and as User flags, so this means read
        // and write for the owner and nothing for group or others.
        QCOMPARE(QFile::permissions(benchFile(name)),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        const uint32_t h = QAPIExtOpenCard(92, 0);
        QVERIFY(h != 0);
        // The event check further down shows this call as a QSIM_EV_DIRECTION event from this
        // program.
        QCOMPARE(QAPIExtSpecial(h, 154, 7, 0), 1u);
        QCOMPARE(QAPIExtWriteDO32(h, 0, 0xA5A5A5, 0), 1u);

        Helper other(name);
        // The helper prints the latch with %x, hence lower-case hex without padding.
        QCOMPARE(other.ask("latch 0"), "0xa5a5a5");
        // This program holds card 0, so the helper's open is refused.
        QCOMPARE(other.ask("open 0"), "0");
        QCOMPARE(other.ask("holder 0"), QStringLiteral("1 %1 tst_simbench").arg(::getpid()));
        // The same handle number means nothing in another program.
        QCOMPARE(other.ask(QStringLiteral("write %1 0x123").arg(h)), "0");
        QCOMPARE(SimCards::latch(1), 0xA5A5A5u);

        // From here on the ring must hold exactly two new events: the helper's input change and
        // this program's direction call; the read below adds none.
        const uint64_t head = QSimEventHead();
        QCOMPARE(other.ask("inputs 0 0xAB00FF00"), "ok");
        QCOMPARE(QAPIExtSpecial(h, 154, 0, 0), 1u);
        QCOMPARE(QAPIExtReadDI32(h, 0, 0), 0xAB00FF00u);
        const QList<QSimEvent> seen = eventsSince(head);
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].kind, uint32_t(QSIM_EV_INPUTS));
        QCOMPARE(seen[0].pid, other.pid());
        QCOMPARE(seen[1].kind, uint32_t(QSIM_EV_DIRECTION));
        QCOMPARE(seen[1].pid, uint32_t(::getpid()));
        // One write counts: the helper's write with a handle foreign to it was refused and is not
        // counted.
        QCOMPARE(QSimCardWriteCount(0), uint64_t(1));
        QCOMPARE(QSimReadCount(0), uint64_t(1));

        // Leaving a bench closes what this program held there.
        QVERIFY(QSimUseBench("private"));
        // Once this program leaves the bench card 0 is free, so the helper's open now succeeds.
        QVERIFY(other.ask("open 0") != "0");
    }

    void killedHolderLosesTheCard()
    {
        const QString name = freshBenchName();
        QVERIFY(QSimUseBench(name.toUtf8()));
        Helper holder(name);
        const uint32_t theirs = holder.ask("open 0").toUInt();
        QVERIFY(theirs != 0);
        // While the helper holds card 0, this program can neither open it nor use the helper's
        // handle number.
        QCOMPARE(QAPIExtOpenCard(92, 0), 0u);
        QCOMPARE(QAPIExtWriteDO32(theirs, 0, 1, 0), 0u);
        QSimHolderInfo info{};
        QCOMPARE(QSimHolder(0, &info), QSIM_HOLDER_HELD);
        QCOMPARE(info.pid, holder.pid());
        QCOMPARE(QString(info.name), "tst_simbench");

        // The pid is kept before the kill because QProcess reports 0 as the process id once the
        // process has finished.
        const uint32_t dead = holder.pid();
        ::kill(pid_t(dead), SIGKILL);
        QVERIFY(holder.process.waitForFinished(5000));
        // The recorded holder is no longer running, so the card reads as ended but still names the
        // dead holder until someone opens it.
        QCOMPARE(QSimHolder(0, &info), QSIM_HOLDER_ENDED);
        const uint32_t mine = QAPIExtOpenCard(92, 0);
        QVERIFY(mine != 0);
        QCOMPARE(QSimHolder(0, &info), QSIM_HOLDER_HELD);
        QCOMPARE(info.pid, uint32_t(::getpid()));
        QSimEvent open{};
        QVERIFY(QSimEventAt(QSimEventHead(), &open));
        QCOMPARE(open.kind, uint32_t(QSIM_EV_OPEN));
        QCOMPARE(open.value, mine);
        // The open event's extra field carries the pid of the holder the card was taken from.
        QCOMPARE(open.extra, dead); // taken from the dead holder
    }

    // A holder that has ended but is not collected by its parent yet still has its pid.
    void zombieHolderLosesTheCard()
    {
        QVERIFY(QSimUseBench(freshBenchName().toUtf8()));
        // The child exits 0 only if its open succeeded; the parent does not collect it until the
        // end, so it stays a zombie while the parent polls.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(QAPIExtOpenCard(92, 0) != 0 ? 0 : 1);
        QSimHolderInfo info{};
        int state = 0;
        // Polls QSimHolder every millisecond, up to about 5 s, until it reports the holder ended.
        for (int i = 0; i < 5000 && (state = QSimHolder(0, &info)) != QSIM_HOLDER_ENDED; ++i)
            QThread::msleep(1);
        QCOMPARE(state, QSIM_HOLDER_ENDED);
        QCOMPARE(info.pid, uint32_t(child));
        QVERIFY(QAPIExtOpenCard(92, 0) != 0);
        int status = -1;
        // Collecting the child only now, and checking it exited 0, shows it had really held the
        // card.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QCOMPARE(status, 0);
    }

    // Several programs start on a bench that does not exist yet and open card 1 at once: they
    // all end up on one bench, and one of them holds the card.
    void racingProgramsShareTheNewBench()
    {
        const QString name = freshBenchName();
        std::vector<std::unique_ptr<Helper>> helpers;
        // Four helpers start on a bench name no file exists for yet.
        for (int i = 0; i < 4; ++i)
            helpers.push_back(std::make_unique<Helper>(name));
        // All opens are sent before any answer is read, so the four helpers race to create the
        // bench and take the card.
        for (auto &h : helpers)
            h->send("open 0");
        int holders = 0;
        for (auto &h : helpers)
            holders += h->answer() != "0" ? 1 : 0;
        QCOMPARE(holders, 1);
        // Only the one bench file is left in the folder, with no second bench and no leftover file
        // from the race.
        QCOMPARE(QDir(runtimeDir).entryList(QDir::Files | QDir::System),
                 QStringList{"karvex-bench-" + name});
    }

    // Without a session's runtime folder the user's benches live in a private folder in /dev/shm,
    // the one the scripts hand the programs they start as their runtime folder: a program started
    // either way finds the same bench.
    void benchFolderWithoutASession()
    {
        // The folder is named by the effective user id, e.g. /dev/shm/karvex-runtime-1000 for user
        // 1000.
        const QString folder = QStringLiteral("/dev/shm/karvex-runtime-%1").arg(::geteuid());
        const QString name = freshBenchName();
        Helper plain(name, QString());
        QVERIFY(plain.ask("open 0") != "0");
        const QString file = folder + "/karvex-bench-" + name;
        QVERIFY(QFile::exists(file));
        struct stat st
        {
        };
        // lstat, so a symbolic link would be seen as one and not as the folder it points to; 07777
        // masks off the file type bits.
        QCOMPARE(::lstat(folder.toUtf8(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));

        // A helper given the folder as its runtime folder reaches the same bench: the card is
        // held, and held by the first helper.
        Helper scripted(name, folder);
        QCOMPARE(scripted.ask("open 0"), "0");
        QCOMPARE(scripted.ask("holder 0"), QStringLiteral("1 %1 tst_simbench").arg(plain.pid()));
        // The file lies outside runtimeDir, so cleanup would not remove it.
        QVERIFY(QFile::remove(file));
    }

    // A folder in /dev/shm by the user's name that the user does not own alone is not used.
    void refusedBenchFolder_data()
    {
        QTest::addColumn<uint>("owner");
        QTest::addColumn<uint>("mode");
        QTest::addColumn<QString>("reason");
        // Owned by root with mode 700, and owned by the user itself but with mode 755; each is
        // refused for the reason given.
        QTest::newRow("another user's") << 0u << 0700u << "it belongs to another user";
        QTest::newRow("open to others")
            << 65534u << 0755u << "others may use it (its mode is not 700)";
    }
    void refusedBenchFolder()
    {
        QFETCH(uint, owner);
        QFETCH(uint, mode);
        QFETCH(QString, reason);
        if (::geteuid() != 0)
            QSKIP("needs root, to run a program as another user");
        // 65534 is the user the helper runs as, and the folder is the one that user would get.
        const uid_t user = 65534;
        const QByteArray folder = QByteArray("/dev/shm/karvex-runtime-") + QByteArray::number(user);
        // An existing folder for that user is left alone and the test skipped.
        if (QFileInfo::exists(folder))
            QSKIP("that user has a bench folder already");
        // The other user must be able to reach this program: not from inside a private folder.
        QProcess reach;
        // sh runs as that user and checks with test -x that it may run this binary, passed as $0;
        // if not, no helper could start.
        reach.setChildProcessModifier([user] {
            if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
                ::_exit(9);
        });
        reach.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("test -x \"$0\""),
                     QCoreApplication::applicationFilePath()});
        if (!reach.waitForFinished(10000) || reach.exitStatus() != QProcess::NormalExit ||
            reach.exitCode() != 0)
            QSKIP("another user cannot run this test's program from where it lies");
        QVERIFY(::mkdir(folder, mode_t(mode)) == 0);
        // The guard removes the folder however the test ends, a failed QVERIFY included.
        const auto removeFolder = qScopeGuard([&] { ::rmdir(folder); });
        // chmod follows mkdir because the umask may have cleared bits of the mode given to mkdir,
        // e.g. 0755 under umask 077 would become 0700.
        QVERIFY(::chmod(folder, mode_t(mode)) == 0 && ::chown(folder, owner, owner) == 0);

        Helper program(freshBenchName(), QString(), false, user);
        // Refusing the folder, the helper falls back to the private bench.
        QCOMPARE(program.ask("bench"), "private");
        const QStringList errors = program.errorLines();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains("refusing bench folder " + folder + ": " + reason) &&
                     errors[0].contains("set XDG_RUNTIME_DIR"),
                 qPrintable(errors[0]));
        // Nothing was created in the refused folder.
        QCOMPARE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void refusedBenchFile_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        // Each row names a way to spoil a bench file and words the refusal message must contain;
        // the owner row needs root to chown.
        QTest::newRow("another version") << "version"
                                         << "made by another version";
        QTest::newRow("cut short") << "truncate"
                                   << "made by another version";
        QTest::newRow("not a bench") << "text"
                                     << "not a Karvex bench";
        QTest::newRow("open to others") << "chmod"
                                        << "mode 0644";
        QTest::newRow("symbolic link") << "symlink"
                                       << "symbolic link";
        if (::geteuid() == 0)
            QTest::newRow("another user's") << "chown"
                                            << "belongs to user 65534";
    }
    void refusedBenchFile()
    {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        const QString name = freshBenchName();
        const QString path = benchFile(name);
        // Using the bench creates its file, and going back to private leaves that file in place,
        // unused.
        QVERIFY(QSimUseBench(name.toUtf8()));
        QVERIFY(QSimUseBench("private"));
        QFile file(path);
        if (damage == "version") {
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Overwrites bytes 4 to 7 of the file, which the row expects the library to report as
            // made by another version.
            file.seek(4);
            file.write("\x63\0\0\0", 4);
        } else if (damage == "truncate") {
            // resize works on the file by name without opening it; a file of a wrong size gives
            // the same message as another version.
            QVERIFY(file.resize(4096));
        } else if (damage == "text") {
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("not a bench at all\n");
        } else if (damage == "chmod") {
            QVERIFY(::chmod(path.toUtf8(), 0644) == 0);
        } else if (damage == "symlink") {
            // The real bench moves aside and a symbolic link to it takes its name.
            QVERIFY(QFile::rename(path, path + "-target"));
            QVERIFY(QFile::link(path + "-target", path));
        } else if (damage == "chown") {
            QVERIFY(::chown(path.toUtf8(), 65534, 65534) == 0);
        }
        // close does nothing for the rows that never opened the file.
        file.close();
        // The file's bytes before the attempts, to check below that refusing it leaves it
        // untouched.
        const QByteArray before = contents(path);

        // This program refuses it too and stays on the private bench.
        QCOMPARE(QSimUseBench(name.toUtf8()), 0);
        QCOMPARE(QString(QSimBenchName()), "private");

        Helper program(name);
        QCOMPARE(program.ask("bench"), "private");
        QCOMPARE(program.ask("attached 0"), "0"); // as if the cards were unplugged
        // One stderr line, naming the file, the reason and what to do about it.
        const QStringList errors = program.errorLines();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(path) && errors[0].contains(reason) &&
                     errors[0].contains("delete it or set KARVEX_BENCH"),
                 qPrintable(errors[0]));
        QCOMPARE(contents(path), before);
    }

    // A program whose bench file goes from under it says so once and carries on with no card,
    // however the file went: never a bus error, never a card on a file nobody else reaches.
    void benchGoneUnderAProgram_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("touch"); // the helper's next command after the damage
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("says");
        QTest::newRow("cut short, then read") << "cut"
                                              << "latch 0"
                                              << "0x0"
                                              << "was cut short under this program";
        QTest::newRow("cut short, then opened") << "cut"
                                                << "open 0"
                                                << "0"
                                                << "was cut short under this program";
        QTest::newRow("deleted") << "delete"
                                 << "open 0"
                                 << "0"
                                 << "was deleted under this program";
        QTest::newRow("replaced by another bench") << "replace"
                                                   << "open 0"
                                                   << "0"
                                                   << "was replaced by another file";
        QTest::newRow("overwritten") << "overwrite"
                                     << "open 0"
                                     << "0"
                                     << "was overwritten";
    }
    void benchGoneUnderAProgram()
    {
        QFETCH(QString, damage);
        QFETCH(QString, touch);
        QFETCH(QString, answer);
        QFETCH(QString, says);
        const QString name = freshBenchName();
        const QString path = benchFile(name);
        // The helper creates this bench itself; this program never uses it.
        Helper program(name);
        // "1" shows the helper has the bench mapped before the damage.
        QCOMPARE(program.ask("attached 0"), "1");
        if (damage == "cut") {
            QVERIFY(QFile::resize(path, 0));
        } else if (damage == "delete") {
            QVERIFY(QFile::remove(path));
        } else if (damage == "replace") {
            // A second bench is made by this program and left, then renamed over the helper's
            // file, so the name now leads to a different bench.
            const QString other = freshBenchName();
            QVERIFY(QSimUseBench(other.toUtf8()));
            QVERIFY(QSimUseBench("private"));
            QCOMPARE(::rename(QFile::encodeName(benchFile(other)), QFile::encodeName(path)), 0);
        } else {
            // ReadWrite keeps the file's size; only its first four bytes change.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write("XXXX"), qint64(4));
        }
        // The helper's first touch of the bench after the damage; a cut-short file gives a latch
        // of 0x0 and no open.
        QCOMPARE(program.ask(touch), answer);
        QCOMPARE(program.ask("attached 0"), "0"); // as if every card were pulled
        QCOMPARE(program.ask("open 0"), "0");
        // A normal exit with code 0 shows no bus error ended the helper, and exactly one error
        // line shows it spoke only once.
        const QStringList errors = program.errorLines();
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].startsWith("karvex: the bench file " + path + " " + says),
                 qPrintable(errors[0]));
    }

    // The library's SIGBUS handler takes only faults in a bench: any other bus error ends the
    // program as before, or reaches the handler the program had set.
    void foreignBusErrorsAreNotTaken_data()
    {
        QTest::addColumn<bool>("ownHandler");
        QTest::newRow("default action") << false;
        QTest::newRow("the program's own handler") << true;
    }
    void foreignBusErrorsAreNotTaken()
    {
        QFETCH(bool, ownHandler);
        // With ownHandler the helper installs its SIGBUS handler in main, before it uses the
        // library.
        Helper program(freshBenchName(), ownHandler);
        // Any answer at all means the helper has its bench mapped and the library's handler
        // installed before the fault below.
        QCOMPARE(program.ask("attached 0"), "1"); // the bench is mapped, the handler set
        // "bus" writes no answer, so the test waits for the helper to end instead.
        program.send("bus");
        QVERIFY(program.process.waitForFinished(10000));
        if (ownHandler) {
            // The program's own handler ran and exited with code 3.
            QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.process.exitCode(), 3);
        } else {
            // With no handler of its own, the default SIGBUS action ends the helper as a crash.
            QCOMPARE(program.process.exitStatus(), QProcess::CrashExit);
        }
    }

    // What a program that writes files at a user's word must never empty.
    void benchFilesAreKnown_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("isBench");
        QTest::newRow("the bench in use") << "in use" << 1;
        QTest::newRow("the bench in use, its header overwritten") << "in use, overwritten" << 1;
        QTest::newRow("another bench") << "another" << 1;
        QTest::newRow("a plain file") << "plain" << 0;
        QTest::newRow("an empty file") << "empty" << 0;
    }
    void benchFilesAreKnown()
    {
        QFETCH(QString, file);
        QFETCH(int, isBench);
        const QString other = freshBenchName();
        // Two benches are made; this program ends up using the second, so "another" is one it does
        // not use.
        QVERIFY(QSimUseBench(other.toUtf8()));
        const QString name = freshBenchName();
        QVERIFY(QSimUseBench(name.toUtf8()));
        QString path = benchFile(name);
        // The in-use bench with its first four bytes replaced is still expected to be known.
        if (file == "in use, overwritten") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QCOMPARE(f.write("XXXX"), qint64(4));
        } else if (file == "another") {
            path = benchFile(other);
        } else if (file == "plain" || file == "empty") {
            // A plain or empty file in the same folder must not be taken for a bench.
            path = runtimeDir + "/plain";
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            if (file == "plain")
                f.write("not a bench\n");
        }
        // As a capture opens it: for writing only.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(QSimIsBenchFile(fd), isBench);
        ::close(fd);
    }

    void benchNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("bench");
        QTest::addColumn<QString>("attached");
        QTest::newRow("private") << "private"
                                 << "private"
                                 << "1";
        // 64 characters is the longest accepted name and 65 is refused; slashes, spaces and
        // non-ASCII characters are refused as well.
        QTest::newRow("longest") << QString(64, 'n') << QString(64, 'n') << "1";
        QTest::newRow("dots and dashes") << "a.b_c-1"
                                         << "a.b_c-1"
                                         << "1";
        QTest::newRow("too long") << QString(65, 'n') << "private"
                                  << "0";
        QTest::newRow("slash") << "../x"
                               << "private"
                               << "0";
        QTest::newRow("space") << "a b"
                               << "private"
                               << "0";
        QTest::newRow("not ascii") << "b\u00e4nk"
                                   << "private"
                                   << "0";
    }
    void benchNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, bench);
        QFETCH(QString, attached);
        Helper program(name);
        // A refused name leaves the helper on the private bench with no card attached.
        QCOMPARE(program.ask("bench"), bench);
        QCOMPARE(program.ask("attached 0"), attached);
        const QStringList errors = program.errorLines();
        // An accepted name gives no stderr at all, a refused one exactly one line.
        if (attached == "1")
            QCOMPARE(errors, QStringList());
        else
            QVERIFY(errors.size() == 1 && errors[0].contains("is not a bench name"));
        // A file by that name exists only for an accepted name other than private: the private
        // bench leaves none at that path.
        QCOMPARE(QFile::exists(benchFile(name)), bench != "private");
    }

    // A writer at full speed and a reader of the card and of the newest events: the reader only
    // ever sees one of the two words written.
    void wordsAreNeverTorn()
    {
        QVERIFY(QSimUseBench(freshBenchName().toUtf8()));
        const uint32_t h = QAPIExtOpenCard(92, 0);
        QCOMPARE(QAPIExtSpecial(h, 154, 7, 0), 1u);
        std::atomic<bool> stop{false};
        // The writer alternates 0 and 0xFFFFFF as fast as it can; a relaxed load is enough, since
        // the flag carries no other data.
        std::thread writer([&] {
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
                QAPIExtWriteDO32(h, 0, i & 1 ? 0xFFFFFFu : 0u, 0);
        });
        // Any value besides those two is part of one write mixed with part of another.
        auto torn = [](uint32_t v) { return v != 0 && v != 0xFFFFFFu; };
        uint32_t bad = 0;
        uint32_t eventsRead = 0;
        // Up to 200000 reads, stopping at the first torn value, which is kept for the failure
        // message.
        for (int i = 0; i < 200000 && bad == 0; ++i) {
            const uint32_t latch = QSimOutputLatch(0);
            const uint32_t lines = QSimLineLevels(0);
            QSimEvent e{};
            // Steps back over the 64 newest sequence numbers in turn; a number QSimEventAt cannot
            // give is not counted.
            const bool got = QSimEventAt(QSimEventHead() - uint64_t(i % 64), &e);
            eventsRead += got ? 1 : 0;
            if (torn(latch) || torn(lines))
                bad = torn(latch) ? latch : lines;
            else if (got && e.kind == QSIM_EV_WRITE && torn(e.value))
                bad = e.value;
        }
        stop = true;
        writer.join();
        QCOMPARE(bad, 0u);
        // At least one event must have been read, or the event check proved nothing.
        QVERIFY(eventsRead > 0);
    }

    void eventRingTellsWhatHappened()
    {
        // The expected list below holds what this chain records: a reset, the attach, the inputs
        // and the stuck lines, each but the reset for card 1.
        SimCards().attach(2).inputs(2, 0x12).stuckLow(2, 0x104);
        const uint32_t h = QAPIExtOpenCard(92, 1);
        QAPIExtSpecial(h, 154, 3, 0);
        QAPIExtWriteDO32(h, 0, 0x55, 0);
        QAPIExtCloseCard(h);
        // The handle was closed, so this write is refused and adds no event; the list below has a
        // single write, with 0x55.
        QAPIExtWriteDO32(h, 0, 0x66, 0); // refused: no event
        QSimDetach(1);
        QSimReset();

        struct Expected
        {
            uint32_t kind, card, value, extra;
        };
        const Expected expected[] = {{QSIM_EV_RESET, QSIM_ALL_CARDS, 0, 0},
                                     {QSIM_EV_ATTACH, 1, 0, 0},
                                     {QSIM_EV_INPUTS, 1, 0x12, 0xFFFFFF},
                                     {QSIM_EV_STUCK, 1, 0x104, 0},
                                     {QSIM_EV_OPEN, 1, h, 0},
                                     {QSIM_EV_DIRECTION, 1, 3, 0},
                                     {QSIM_EV_WRITE, 1, 0x55, 0},
                                     {QSIM_EV_CLOSE, 1, h, 0},
                                     {QSIM_EV_DETACH, 1, 0, 0},
                                     {QSIM_EV_RESET, QSIM_ALL_CARDS, 0, 0}};
        const uint64_t n = std::size(expected);
        const uint64_t head = QSimEventHead();
        // n is 10, so the last ten events are read; each must have the next sequence number, up to
        // the head.
        const QList<QSimEvent> seen = eventsSince(head - n);
        QCOMPARE(uint64_t(seen.size()), n);
        for (uint64_t i = 0; i < n; ++i) {
            const QSimEvent &e = seen[qsizetype(i)];
            QCOMPARE(e.seq, head - n + 1 + i);
            QCOMPARE(e.kind, expected[i].kind);
            QCOMPARE(e.card, expected[i].card);
            QCOMPARE(e.value, expected[i].value);
            QCOMPARE(e.extra, expected[i].extra);
            QCOMPARE(e.pid, uint32_t(::getpid()));
            // Timestamps never go back from one event to the next.
            if (i > 0)
                QVERIFY(e.timeNs >= seen[qsizetype(i - 1)].timeNs);
        }
    }

    // After the ring has gone round, a reader finds exactly the last capacity events and can tell
    // how many it missed from the head.
    void eventRingKeepsTheNewest()
    {
        SimCards().attach(1);
        // The open adds one event and the writes QSIM_EVENT_CAPACITY + 9 more, so the head moves
        // by QSIM_EVENT_CAPACITY + 10.
        const uint64_t start = QSimEventHead();
        const uint32_t h = QAPIExtOpenCard(92, 0);
        for (uint32_t i = 0; i < QSIM_EVENT_CAPACITY + 9; ++i)
            QAPIExtWriteDO32(h, 0, i, 0);
        const uint64_t head = QSimEventHead();
        QCOMPARE(head, start + QSIM_EVENT_CAPACITY + 10);
        QSimEvent e{};
        // The open at start + 1 has already been overwritten.
        QCOMPARE(QSimEventAt(start + 1, &e), 0);
        // The ring keeps exactly the QSIM_EVENT_CAPACITY numbers from head - QSIM_EVENT_CAPACITY +
        // 1 to head; the oldest kept is start + 11, the write of value 9, since writes of 0 to 8
        // took start + 2 to start + 10.
        QCOMPARE(QSimEventAt(head - QSIM_EVENT_CAPACITY, &e), 0);
        QCOMPARE(QSimEventAt(head - QSIM_EVENT_CAPACITY + 1, &e), 1);
        QCOMPARE(e.value, 9u); // the tenth write: open and nine writes went before it
        QCOMPARE(QSimEventAt(head, &e), 1);
        // The newest event is the last write, value QSIM_EVENT_CAPACITY + 8.
        QCOMPARE(e.value, QSIM_EVENT_CAPACITY + 8);
        QCOMPARE(QSimEventAt(head + 1, &e), 0);
        // Neither a number past the head nor 0 gives an event.
        QCOMPARE(QSimEventAt(0, &e), 0);
    }

    void handlesDieWithTheirOpen()
    {
        SimCards().attach(1);
        const uint32_t first = QAPIExtOpenCard(92, 0);
        QCOMPARE(QAPIExtCloseCard(first), 1u);
        const uint32_t second = QAPIExtOpenCard(92, 0);
        QVERIFY(second != first);
        // The closed handle, zero, a high bit, and the live handle with one bit flipped or bit 24
        // set are all refused.
        for (const uint32_t dead : {first, 0u, 0x80000000u, second ^ 1u, second | 1u << 24})
            QCOMPARE(QAPIExtWriteDO32(dead, 0, 1, 0), 0u);
        QCOMPARE(QAPIExtWriteDO32(second, 0, 1, 0), 1u);
        // Attaching the cards again leaves the handle open before it dead, for writing and for
        // closing.
        SimCards().attach(1);
        QCOMPARE(QAPIExtWriteDO32(second, 0, 1, 0), 0u);
        QCOMPARE(QAPIExtCloseCard(second), 0u);
    }
};

int main(int argc, char *argv[])
{
    // The own handler is set first, before anything can use the library, as the test of foreign
    // bus errors requires.
    if (argc > 1 && std::strcmp(argv[1], "--bench-helper-own-bus") == 0)
        std::signal(SIGBUS, onOwnBusError);
    // Comparing 14 characters matches both helper flags; helpers run without a QCoreApplication.
    if (argc > 1 && std::strncmp(argv[1], "--bench-helper", 14) == 0)
        return runHelper();
    QCoreApplication app(argc, argv);
    TestSimBench test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_simbench.moc"
