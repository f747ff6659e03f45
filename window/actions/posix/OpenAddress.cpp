#include "window/actions/OpenAddress.h"

#include <QDesktopServices>

namespace window {

bool OpenWithDesktop(const QString& address) {
  const std::optional<QUrl> url = OpenableWebAddress(address);
  return url && QDesktopServices::openUrl(*url);
}

}  // namespace window
