// A box on Windows is the system's own message box, without an owner window, as players
// know them there.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/Paths.h"
#include "window/QtHost.h"

namespace window {

void ShowBox(const std::string& text, const std::string& caption, platform::MbIcon icon) {
  UINT style = MB_OK;
  switch (icon) {
    case platform::MbIcon::Error: style |= MB_ICONERROR; break;
    case platform::MbIcon::Warning: style |= MB_ICONWARNING; break;
    case platform::MbIcon::Information: style |= MB_ICONINFORMATION; break;
    case platform::MbIcon::None: break;
  }
  // UTF-8 to UTF-16 the way every path is converted.
  const std::wstring wide_text = platform::PathFromUtf8(text).native();
  const std::wstring wide_caption = platform::PathFromUtf8(caption).native();
  ::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), style);
}

}  // namespace window
