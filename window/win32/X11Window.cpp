// Windows has no X11 window manager to tell anything: the window's class is Qt's own
// window class, and a later start hands over the right to take the foreground
// (win32/SingleInstance.cpp) instead of a startup id.
#include "window/X11Window.h"

namespace window {

void SetX11WindowClass(QWidget*, const QByteArray&) {}

void PresentWithStartupId(QWindow*, const QByteArray&) {}

}  // namespace window
