#include "Units/trust/SignedTime.h"

#include <filesystem>

#include "Units/install/StateCache.h"
#include "platform/AtomicFile.h"
#include "platform/Endian.h"
#include "platform/FileHandle.h"

namespace units {

std::string SignedTimePath(const std::string& stateCachePath) {
  // Always under a name no list entry can take: a game may ship a signed.dat of its own,
  // and a record read from or written over a game file would refuse good lists or damage
  // the game.
  return std::filesystem::path(stateCachePath).replace_filename(OwnFileName("signed.dat", true)).string();
}

platform::Result<uint64_t> ReadSignedTime(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return uint64_t{0};
  platform::Result<std::string> content = platform::ReadWholeFile(path, 64);
  if (!content) return platform::Error{"cannot read " + path, content.error().errnum};
  if (content->size() != 8) return platform::Error{path + " is damaged (not 8 bytes long)"};
  return platform::LoadLE64(reinterpret_cast<const unsigned char*>(content->data()));
}

platform::Status WriteSignedTime(const std::string& path, uint64_t seconds) {
  // The game's folder, where the record lies, may not exist yet on a first run.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return platform::Error{"cannot create the folder of " + path, ec.value()};
  unsigned char bytes[8];
  platform::StoreLE64(bytes, seconds);
  return platform::ReplaceFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace units
