// Demo 2: counts on the card's 24 output lines, one step a millisecond.
#include "Demo_2.h"
#include <karvex/Application.h>

using namespace karvex;

int main(int argc, char *argv[])
{
    return runProgram(argc, argv, QString::fromUtf8(ProgramTitle), Form2);
}
