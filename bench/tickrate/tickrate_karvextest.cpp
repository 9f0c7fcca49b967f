// The component test bench's window on the simulated cards: the card opened, all ports turned to
// output and the counter started, as a user does with "Karte Öffnen", OUTPUT and "Zähler
// aktivieren".
//   tickrate_karvextest [seconds] [new|old|hidden]
#include "Test_KARVEX.h"
#include "tickrate.h"
#include <karvex/Button.h>
#include <karvex/RadioGroup.h>

int main(int argc, char *argv[])
{
    return measureProgram<TForm2>(argc, argv, QString::fromUtf8(ProgramTitle), Form2,
                                  [](TForm2 *form) {
                                      form->Button1->click();
                                      form->RadioGroup_Portfestlegung->setItemIndex(1);
                                      form->Button6->click();
                                  });
}
