// Opening the community's web addresses with the desktop's default handler.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace window {

// The box when no browser could open a link: the address, then this text.
inline constexpr char kOpenLinkCaption[] = "Unable to open the link";
inline constexpr char kNoBrowserText[] = "No web browser could open this address.";

// How the window opens an address; the window keeps one and a test may replace it.
// Returns false when nothing could open it.
using AddressOpener = std::function<bool(const QString& address)>;

// The address as one the launcher may open: a valid http or https address with a host.
// Nothing for an empty text and other schemes, which could start local programs or files.
std::optional<QUrl> OpenableWebAddress(const QString& address);

// Hands a web address that OpenableWebAddress accepts to the desktop's default handler
// (QDesktopServices::openUrl; on Windows the shell, ShellExecuteW with "open"). Returns
// whether the desktop took the address: false for a refused text, and when no handler
// could be started (no xdg-open and no known browser; on Windows no program for the
// scheme).
bool OpenWithDesktop(const QString& address);

}  // namespace window
