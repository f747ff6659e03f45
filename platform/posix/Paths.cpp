// Paths on POSIX: a path's text is its bytes.
#include "platform/Paths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace platform {

fs::path PathFromUtf8(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string PathToUtf8(const fs::path& path) { return path.string(); }

fs::path ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace platform
