// Windows blends a layered window's per-pixel alpha with what lies behind it on every
// desktop: with the desktop window manager (always on since Windows 8) and without it
// (UpdateLayeredWindow is blended by the system itself). Qt shows a translucent top-level
// as such a layered window, so the window keeps its pictures' soft edges.
#include "window/Compositor.h"

namespace window {

bool DesktopBlendsTranslucentWindows() { return true; }

}  // namespace window
