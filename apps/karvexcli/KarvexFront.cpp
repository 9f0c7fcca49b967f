// karvex as a shell starts it: a small program without Qt that answers `karvex get CARD` itself,
// as fast as a bare C program opens, reads and closes a card, and hands every other command line
// to the full program, karvex-full, unchanged. Mapping Qt alone costs more than the whole read.
#include "FrontGet.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Where the full program is: beside this one in the build tree, or where it installs, both found
// from this program's own file (never from argv[0], the PATH or the environment).
[[noreturn]] void runFullProgram(char **argv)
{
    char folder[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", folder, sizeof folder - 1);
    char *slash = n > 0 ? std::strrchr(folder, '/') : nullptr;
    if (slash)
        slash[1] = '\0';
    else
        folder[0] = '\0';
    int why = ENOENT;
    char path[2 * PATH_MAX];
    for (const char *place : {"karvex-full", KARVEX_FULL_FROM_BINDIR}) {
        std::snprintf(path, sizeof path, "%s%s", folder, place);
        // argv[0] stays as the user typed it: the full program goes by the name karvex.
        ::execv(path, argv);
        if (errno != ENOENT)
            why = errno;
    }
    std::fprintf(stderr, "karvex: cannot run the full program %s: %s\n", path, std::strerror(why));
    std::exit(127);
}

// Descriptors 0 to 2 that are closed get /dev/null, as the full program's are: the card library
// opens the bench's file, which must never take the number of standard output and receive the
// line meant for it. Left alone for the full program, which tells a closed standard input apart.
void fillStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const auto request = karvex::front::parseGet(argc, argv);
    if (!request)
        runFullProgram(argv);
    fillStandardDescriptors();
    // A stop signal while the card is open is taken as the full program takes it: the read
    // goes on, the card is closed and the line printed; the signal ends nothing more.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &before);
    char line[karvex::front::kLineSize];
    if (!karvex::front::readCard(*request, line)) {
        // The full program gets the signals as they were, or it could not be stopped.
        sigprocmask(SIG_SETMASK, &before, nullptr);
        runFullProgram(argv);
    }
    // A reader that went away is no reason to die by SIGPIPE: the full program ignores it too.
    std::signal(SIGPIPE, SIG_IGN);
    std::fputs(line, stdout);
    std::fflush(stdout);
    return 0;
}
