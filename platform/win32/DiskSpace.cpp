#include "platform/DiskSpace.h"

#include <windows.h>

#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace platform {

Result<uint64_t> AvailableBytes(const std::string& path) {
  const std::wstring wide = Widen(path);
  // GetDiskFreeSpaceExW takes any folder of the volume, and a file's name does not
  // count as one: a missing path must still fail as it does on POSIX.
  if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return WindowsError("cannot read the free space of " + path);
  }
  std::wstring folder = wide;
  if ((::GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    folder.resize(folder.find_last_of(L"\\/") == std::wstring::npos ? 0 : folder.find_last_of(L"\\/") + 1);
    if (folder.empty()) folder = L".";
  }
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
    return WindowsError("cannot read the free space of " + path);
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace platform
