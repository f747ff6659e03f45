#include "Units/StateCache.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Units/ListPath.h"
#include "platform/AtomicFile.h"
#include "platform/Endian.h"
#include "platform/Exception.h"
#include "platform/FileHandle.h"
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
  return DiskPath(path + platform::ExtractFilePath(game_path) + "data.dat").string();
}

Timestamp ReadStoredTimestamp(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Timestamp{};  // links followed
  auto file = platform::FileHandle::Open(path, O_RDONLY);
  if (!file) throw platform::Exception(ErrorText("Cannot open file", path, file.error().errnum));
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    platform::Result<size_t> n = file->Read(bytes + got, sizeof bytes - got);
    if (!n) throw platform::Exception(ErrorText("Cannot read file", path, n.error().errnum));
    if (*n == 0) break;
    got += *n;
  }
  return Timestamp{platform::LoadLE64(bytes)};
}

void WriteStoredTimestamp(const std::string& path, Timestamp value) {
  unsigned char bytes[8];
  platform::StoreLE64(bytes, value.bits);
  platform::Status written =
      platform::ReplaceFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  if (!written) throw platform::Exception(ErrorText("Cannot create file", path, written.error().errnum));
}

}  // namespace units
