// The component test bench: every operation of the card component behind one window.
#include "Program.h"
#include "Test_KARVEX.h"

int main(int argc, char *argv[])
{
    return runProgram(argc, argv, QString::fromUtf8(ProgramTitle), Form2);
}
