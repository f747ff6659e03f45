// Whether the desktop blends a window's translucent pixels with what lies behind it. On
// X11 that takes a compositing manager, which owns the selection _NET_WM_CM_S<screen>;
// without one, the X server shows a translucent pixel's premultiplied colour as it is,
// so a soft edge shows as a dark smudge and the window must cut its pictures instead.
#pragma once

namespace window {

// Asks the display the application is connected to, at the moment of the call. True on
// every platform but X11 (Wayland always composites; the offscreen platform paints into
// images), and on X11 when a compositing manager runs on the application's screen.
bool DesktopBlendsTranslucentWindows();

}  // namespace window
