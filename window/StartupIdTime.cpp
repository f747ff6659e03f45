// The launch time in a startup id, shared by the systems (on Windows no window manager
// reads it, but a later start's token is passed on the same way).
#include "window/X11Window.h"

namespace window {

uint32_t StartupIdTime(const QByteArray& startupId) {
  const qsizetype at = startupId.lastIndexOf("_TIME");
  if (at < 0) return 0;
  bool ok = false;
  const qulonglong time = startupId.mid(at + 5).toULongLong(&ok);
  return ok && time <= 0xFFFFFFFFull ? static_cast<uint32_t>(time) : 0;
}

}  // namespace window
