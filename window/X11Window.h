// What the launcher's window tells an X11 window manager that Qt does not: its class,
// and the startup id of a later start that asks for it. Each call does nothing on other
// platforms (no X11 connection).
#pragma once

#include <QByteArray>

#include <cstdint>

class QWidget;
class QWindow;

namespace window {

// Sets WM_CLASS of the top-level widget's window (made now when it is not yet) to
// `instanceAndClass` for both parts, the instance and the class, before the window is
// first shown: docks match it with the desktop entry's StartupWMClass.
void SetX11WindowClass(QWidget* window, const QByteArray& instanceAndClass);

// Another start, launched with the startup id `startupId` (DESKTOP_STARTUP_ID), asks for
// the window: the window takes that id (_NET_STARTUP_ID), the desktop's launch feedback
// for it ends (the startup notification "remove" message), and the window manager is
// asked to activate the window with the id's launch time (its "_TIME" part; none without
// one), which a window manager that prevents focus stealing accepts as the user's.
void PresentWithStartupId(QWindow* window, const QByteArray& startupId);

// The launch time of a startup id: the number after its last "_TIME", 0 when there is none.
uint32_t StartupIdTime(const QByteArray& startupId);

}  // namespace window
