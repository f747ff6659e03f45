/*
 * Finds out whether translucent windows are blended by asking the X server who owns the
 * compositing selection of the application's screen. The screen number comes from DISPLAY and
 * forms the end of the selection's name, so screen 2 gives _NET_WM_CM_S2.
 */
#include "window/Compositor.h"

#include <QByteArray>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace window {
namespace {

// The screen number of the display name, as X clients read it (":1.2" is screen 2).
int ScreenOfDisplay() {
  const QByteArray name = qgetenv("DISPLAY");
  char* host = nullptr;
  int display = 0;
  int screen = 0;
  // With a null name xcb reads DISPLAY itself; a name it cannot parse counts as screen 0.
  if (xcb_parse_display(name.isEmpty() ? nullptr : name.constData(), &host, &display, &screen) == 0) return 0;
  std::free(host);
  return screen;
}

bool CompositingManagerRuns(xcb_connection_t* connection, int screen) {
  const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
  const xcb_intern_atom_cookie_t atomCookie =
      xcb_intern_atom(connection, /*only_if_exists=*/1, static_cast<uint16_t>(selection.size()), selection.data());
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
  // An atom nobody ever named has no owner either.
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  // Replies are allocated by xcb and freed by the caller; a failed request yields null, which
  // counts as no manager.
  const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
      &std::free);
  return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace

bool DesktopBlendsTranslucentWindows() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return true;
  return CompositingManagerRuns(x11->connection(), ScreenOfDisplay());
}

}  // namespace window
