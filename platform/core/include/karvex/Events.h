// Handler types of the window pieces: every handler receives the object that sent the event.
#pragma once

#include <functional>

class QObject;

using TNotifyEvent = std::function<void(QObject *Sender)>;
