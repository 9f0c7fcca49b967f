// Demo 1: opens, switches, reads, writes and self-tests a card from one window.
#include "Application.h"
#include "Demo_1.h"

int main(int argc, char *argv[])
{
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(QStringLiteral("Lumo Demo 1 - Karvex"));
    Application.CreateForm(Form2);
    Application.Run();
    return 0;
}
