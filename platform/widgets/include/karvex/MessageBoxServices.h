// The application services of a windowed program: the component's boxes and plain messages are
// modal message boxes owned by the active window. The application object installs them as the
// program's default services.
#pragma once

#include <karvex/AppServices.h>

namespace karvex {

class MessageBoxServices final : public AppServices
{
public:
    // Application-modal, with one plain OK button; the text is shown as plain lines.
    int ShowMessageBox(const QString &text, const QString &caption, uint32_t flags) override;
    void ProcessMessages() override;
    void Sleep(uint32_t milliseconds) override;
    // The box has no icon and the application's title as caption.
    void ShowMessage(const QString &text) override;

    // The one instance a program needs.
    static MessageBoxServices &instance();
};

} // namespace karvex
