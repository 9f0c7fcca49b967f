// Writes the manual page karvex(1) to the file named on the command line, from the same texts as
// karvex --help. Run by the build.
#include "Help.h"

#include <QFile>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: karvex_manpage OUTPUT\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(manPage().toUtf8()) < 0 || !file.flush()) {
        std::fprintf(stderr, "karvex_manpage: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
