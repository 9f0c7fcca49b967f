// The component test bench's window on the simulated cards: the card opened, all ports turned to
// output and the counter started, as a user does with "Karte Öffnen", OUTPUT and "Zähler
// aktivieren".
//   tickrate_karvextest [seconds] [new|old|hidden]
#include "Application.h"
#include "Button.h"
#include "RadioGroup.h"
#include "Test_KARVEX.h"
#include "tickrate.h"

int main(int argc, char *argv[])
{
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(QStringLiteral("ZORU-VER24 Test"));
    Application.CreateForm(Form2);
    TForm2 *form = Form2;
    return measureTickRate(argc, argv, Application,
                           {form, form->Led1, form->Timer1,
                            [form](QObject *sender) { form->Timer1Timer(sender); },
                            [form] {
                                form->Button1->click();
                                form->RadioGroup_Portfestlegung->setItemIndex(1);
                                form->Button6->click();
                            }});
}
