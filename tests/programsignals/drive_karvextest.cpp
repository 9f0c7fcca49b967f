// The test bench with a hand at its controls (ProgramDriver.h).
#include "ProgramDriver.h"
#include "Test_KARVEX.h"

#include <karvex/Button.h>
#include <karvex/HexEdit.h>
#include <karvex/RadioGroup.h>

int main(int argc, char *argv[])
{
    const DriverSteps steps{[] { Form2->Button1->click(); }, // Karte- Öffnen (card 1, AUTO)
                            [] {
                                Form2->RadioGroup_Portfestlegung->setItemIndex(1); // OUTPUT
                                Form2->HexEdit1->setText(QStringLiteral("A5A5A5"));
                                Form2->Button5->click(); // PORT WRITE
                            },
                            [] { Form2->Button3->click(); }}; // the self-test
    return runDriven(argc, argv, ProgramTitle, Form2, steps);
}
