/*
 * A strict parse and a required host turn away malformed or hostless text before the scheme test,
 * so openUrl receives only http or https addresses.
 */
#include "window/actions/OpenAddress.h"

#include <QDesktopServices>
#include <QUrl>

namespace window {

bool OpenWithDesktop(const QString& address) {
  if (address.isEmpty()) return false;
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace window
