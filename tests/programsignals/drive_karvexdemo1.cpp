// Demo 1 with a hand at its controls (ProgramDriver.h).
#include "Demo_1.h"
#include "ProgramDriver.h"

#include <karvex/Button.h>
#include <karvex/HexEdit.h>
#include <karvex/RadioGroup.h>

int main(int argc, char *argv[])
{
    const DriverSteps steps{[] { Form2->Button1->click(); }, // Karte Öffnen (card 1, AUTO)
                            [] {
                                Form2->RadioGroup3->setItemIndex(1); // 24 Bit OUTPUT
                                Form2->HexEdit1->setText(QStringLiteral("A5A5A5"));
                                Form2->Button5->click(); // Port WRITE
                            },
                            [] { Form2->Button3->click(); }}; // Komponeten Test
    return runDriven(argc, argv, ProgramTitle, Form2, steps);
}
