// The start of every program of the kit: the application object, the program's title, the main
// form, and the message loop until that form has closed. Each program's main and its start-up
// test call this.
#pragma once

#include "Application.h"

#include <QString>

template <class Form> int runProgram(int &argc, char **argv, const QString &title, Form *&mainForm)
{
    TApplication Application(argc, argv);
    Application.Initialize();
    Application.setTitle(title);
    Application.CreateForm(mainForm);
    Application.Run();
    return 0;
}
