// The component test bench: every operation of the card component behind one window.
#include "Application.h"
#include "Test_KARVEX.h"

int main(int argc, char *argv[])
{
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(QStringLiteral("ZORU-VER24 Test"));
    Application.CreateForm(Form2);
    Application.Run();
    return 0;
}
