// Demo 2: counts on the card's 24 output lines, one step a millisecond.
#include "Application.h"
#include "Demo_2.h"

int main(int argc, char *argv[])
{
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(QStringLiteral("Lumo Demo 2 - Karvex"));
    Application.CreateForm(Form2);
    Application.Run();
    return 0;
}
