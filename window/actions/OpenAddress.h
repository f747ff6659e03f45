// Opening the community's web addresses with the desktop's default handler.
#pragma once

#include <QString>

#include <functional>

namespace window {

// How the window opens an address; the window keeps one and a test may replace it.
using AddressOpener = std::function<void(const QString& address)>;

// Hands a web address (http or https) to the desktop's default handler
// (QDesktopServices::openUrl). An empty text opens nothing, as do other schemes, which
// could start local programs or files; a refusal by the desktop is not reported.
void OpenWithDesktop(const QString& address);

}  // namespace window
