// Opening a web address on Windows: the shell's "open" verb, which starts the program
// the user chose for the scheme (the default browser).
#include "window/actions/OpenAddress.h"

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>
#include <shellapi.h>

namespace window {

bool OpenWithDesktop(const QString& address) {
  const std::optional<QUrl> url = OpenableWebAddress(address);
  if (!url) return false;
  // Percent-encoded, so that no space or quote in it reaches the browser's command line.
  const std::wstring text = url->toString(QUrl::FullyEncoded).toStdWString();
  // ShellExecuteW reports success with a value above 32.
  const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace window
