// Demo 2's window on the simulated cards: its counter starts with the window.
//   tickrate_demo2 [seconds] [new|old|hidden]
#include "Application.h"
#include "Demo_2.h"
#include "tickrate.h"

int main(int argc, char *argv[])
{
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(QStringLiteral("Lumo Demo 2 - Karvex"));
    Application.CreateForm(Form2);
    TForm2 *form = Form2;
    return measureTickRate(argc, argv, Application,
                           {form, form->Led1, form->Timer1,
                            [form](QObject *sender) { form->Timer1Timer(sender); }, nullptr});
}
