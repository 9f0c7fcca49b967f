// The component test bench: every operation of the card component behind one window.
#include "Test_KARVEX.h"
#include <karvex/Application.h>

using namespace karvex;

int main(int argc, char *argv[])
{
    return runProgram(argc, argv, QString::fromUtf8(ProgramTitle), Form2);
}
