/*
 * Accepts an address only when it parses strictly, names a host and has the scheme http or https,
 * compared in lower case.
 */
#include "window/actions/OpenAddress.h"

namespace window {

std::optional<QUrl> OpenableWebAddress(const QString& address) {
  if (address.isEmpty()) return std::nullopt;
  QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  return url;
}

}  // namespace window
