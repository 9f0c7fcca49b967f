// Demo 2's window on the simulated cards: its counter starts with the window.
//   tickrate_demo2 [seconds] [new|old|hidden]
#include "Demo_2.h"
#include "tickrate.h"

int main(int argc, char *argv[])
{
    return measureProgram(argc, argv, QString::fromUtf8(ProgramTitle), Form2);
}
