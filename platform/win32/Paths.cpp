// Paths on Windows: wide (UTF-16) paths, converted from and to UTF-8 explicitly.
#include "platform/Paths.h"

#include <windows.h>

#include "platform/win32/WideText.h"

namespace fs = std::filesystem;

namespace platform {

fs::path PathFromUtf8(std::string_view utf8) { return fs::path(Widen(utf8)); }

std::string PathToUtf8(const fs::path& path) { return Narrow(path.native()); }

fs::path ExecutablePath() {
  // GetModuleFileNameW cuts a name that does not fit and says so only by filling the
  // buffer: grow until it fits (paths reach 32767 characters).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fs::path();
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768) return fs::path();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
