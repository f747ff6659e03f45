/*
 * Multiplies the blocks open to unprivileged users by the fragment size, in 128 bits so the
 * product cannot wrap, and caps the result at UINT64_MAX.
 */
#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

#include <limits>

namespace platform {

Result<uint64_t> AvailableBytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return ErrnoError("cannot read the free space of " + path);
  const unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
  return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(bytes);
}

}  // namespace platform
