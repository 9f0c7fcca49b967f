// Demo 1: opens, switches, reads, writes and self-tests a card from one window.
#include "Demo_1.h"
#include <karvex/Application.h>

using namespace karvex;

int main(int argc, char *argv[])
{
    return runProgram(argc, argv, QString::fromUtf8(ProgramTitle), Form2);
}
