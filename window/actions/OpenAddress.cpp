#include "window/actions/OpenAddress.h"

#include <QDesktopServices>
#include <QUrl>

namespace window {

void OpenWithDesktop(const QString& address) {
  if (address.isEmpty()) return;
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return;
  QDesktopServices::openUrl(url);
}

}  // namespace window
