#include "Units/StateCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Exception.h"
#include "platform/Paths.h"

namespace units {
namespace {

std::string ErrorText(const std::string& what, const std::string& path, int error) {
  return what + " \"" + path + "\". " + std::strerror(error);
}

}  // namespace

std::string StateCachePath(const std::string& launcher_folder, const std::string& game_path) {
  std::string path = launcher_folder;
  if (!path.empty() && path.back() != '/') path += '/';
  // Folders of the game path that exist under another letter case are reused, as the
  // installation's other files are.
  return platform::DiskPath(path + platform::ExtractFilePath(game_path) + "data.dat").string();
}

Timestamp ReadStoredTimestamp(const std::string& path) {
  Timestamp value;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return value;  // links followed
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw platform::Exception(ErrorText("Cannot open file", path, errno));
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw platform::Exception(ErrorText("Cannot read file", path, error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  for (int i = 7; i >= 0; --i) value.bits = value.bits << 8 | bytes[i];
  return value;
}

void WriteStoredTimestamp(const std::string& path, Timestamp value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value.bits >> (8 * i));
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw platform::Exception(ErrorText("Cannot create file", path, errno));
  bool ok = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  ok = ::fsync(fd) == 0 && ok;
  int error = errno;
  ::close(fd);
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    if (ok) error = errno;
    ::unlink(temporary.c_str());
    throw platform::Exception(ErrorText("Cannot create file", path, error));
  }
}

}  // namespace units
