// The front panel of the simulated bench (KARVEX_BENCH picks the bench, as for every program).
#include "BenchPanel.h"
#include <karvex/Application.h>

using namespace karvex;

int main(int argc, char *argv[])
{
    return runProgram(argc, argv, QStringLiteral("Karvex bench panel"), BenchPanel);
}
