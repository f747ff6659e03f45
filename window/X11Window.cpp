/*
 * Talks to the X server over Qt's own connection to set a window's class and to bring a window
 * forward on behalf of a later start. Both public functions first fetch that connection and return
 * quietly without it, then queue their requests and flush once at the end. The helpers look up
 * atoms and the root window, to which the startup and activation messages are sent.
 */
#include "window/X11Window.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace window {
namespace {

// The connection belongs to Qt, so callers must not close it. It is null before the application
// object exists or when Qt runs on another platform plugin.
xcb_connection_t* X11Connection() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Waits for the server's answer on each call. The 0 argument (only_if_exists) makes the server
// create a name it does not know yet, so XCB_ATOM_NONE comes back only when the request fails.
xcb_atom_t Atom(xcb_connection_t* connection, std::string_view name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data());
  // xcb hands out replies allocated with malloc, so they are released with free, not delete.
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t RootOf(xcb_connection_t* connection, xcb_window_t window) {
  const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr), &std::free);
  return geometry ? geometry->root : xcb_window_t{XCB_WINDOW_NONE};
}

// A startup notification message, sent to the root window in pieces of 20 bytes (the
// first as _NET_STARTUP_INFO_BEGIN), ended by a zero byte.
void SendStartupMessage(xcb_connection_t* connection, xcb_window_t root, xcb_window_t from,
                        const QByteArray& message) {
  const xcb_atom_t begin = Atom(connection, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = Atom(connection, "_NET_STARTUP_INFO");
  // The zero byte counts as part of the text: a 45 byte message becomes 46 bytes and goes out as
  // pieces of 20, 20 and 6.
  const QByteArray text = message + '\0';
  for (qsizetype offset = 0; offset < text.size(); offset += 20) {
    // Zeroed afresh for each piece, so the unused end of a short last piece holds zeros and not
    // bytes of the piece before.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    // The same window in every piece lets the receiver put the pieces of one message together.
    event.window = from;
    event.type = offset == 0 ? begin : more;
    std::memcpy(event.data.data8, text.constData() + offset, static_cast<size_t>(std::min<qsizetype>(20, text.size() - offset)));
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
  }
}

}  // namespace

void SetX11WindowClass(QWidget* window, const QByteArray& instanceAndClass) {
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr || window == nullptr || instanceAndClass.isEmpty()) return;
  // WM_CLASS is two zero-terminated strings in a row, so "moor" is stored as 10 bytes; the size
  // passed below must include both zeros.
  const QByteArray value = instanceAndClass + '\0' + instanceAndClass + '\0';
  // winId() makes the native window, on which Qt has already set its own class.
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                      XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<uint32_t>(value.size()), value.constData());
  // xcb only buffers requests; without a flush this one could sit unsent in the client.
  xcb_flush(connection);
}

// The order matters: the window carries the new id before the launch feedback ends and before
// activation is requested. An empty id leaves the window untouched.
void PresentWithStartupId(QWindow* window, const QByteArray& startupId) {
  xcb_connection_t* connection = X11Connection();
  if (connection == nullptr || window == nullptr || startupId.isEmpty()) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_window_t root = RootOf(connection, id);
  if (root == XCB_WINDOW_NONE) return;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, Atom(connection, "_NET_STARTUP_ID"),
                      Atom(connection, "UTF8_STRING"), 8, static_cast<uint32_t>(startupId.size()),
                      startupId.constData());
  // The id holds printable ASCII without spaces (ActivationTokenFromEnvironment), so it
  // needs no quoting in the message.
  SendStartupMessage(connection, root, id, "remove: ID=" + startupId);
  xcb_client_message_event_t activate{};
  activate.response_type = XCB_CLIENT_MESSAGE;
  // Format 32 makes the server read the data as five 32-bit words; those not set below stay 0 from
  // the initialisation.
  activate.format = 32;
  activate.window = id;
  activate.type = Atom(connection, "_NET_ACTIVE_WINDOW");
  activate.data.data32[0] = 1;  // from an application
  // An id ending in "_TIME12345" gives 12345; one without a time, or with a time beyond 32 bits,
  // gives 0.
  activate.data.data32[1] = StartupIdTime(startupId);
  // These two masks are the ones a window manager selects on the root window, so the request
  // reaches it and not the window named in the event.
  xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&activate));
  xcb_flush(connection);
}

}  // namespace window
