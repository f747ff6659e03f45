#include "Units/trust/SignedTime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "Units/install/StateCache.h"
#include "platform/AtomicFile.h"
#include "platform/Endian.h"
#include "platform/FileHandle.h"

namespace units {
namespace {

constexpr size_t kRecordSize = 8;

platform::Error CannotRead(const std::string& path, int errnum) { return platform::Error{path, errnum}; }

}  // namespace

std::string SignedTimePath(const std::string& stateCachePath) {
  // Always under a name no list entry can take: a game may ship a signed.dat of its own,
  // and a record read from or written over a game file would refuse good lists or damage
  // the game.
  return std::filesystem::path(stateCachePath).replace_filename(OwnFileName("signed.dat", true)).string();
}

platform::Result<SignedTimeRecord> ReadSignedTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return SignedTimeRecord{};
    return CannotRead(path, errno);
  }
  if (!S_ISREG(info.st_mode)) return SignedTimeRecord{0, "it is not a file"};
  // Non-blocking, and checked again once open: what lies there may change meanwhile.
  auto file = platform::FileHandle::Open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return CannotRead(path, file.error().errnum);
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return SignedTimeRecord{0, "it is not a file"};
  // One byte more than a record tells a longer file apart.
  platform::Result<std::string> content = file->ReadAll(kRecordSize + 1);
  if (!content && content.error().errnum != EFBIG) return CannotRead(path, content.error().errnum);
  const size_t size = content ? content->size() : kRecordSize + 1;
  if (size != kRecordSize) {
    return SignedTimeRecord{0, size > kRecordSize ? "it is longer than 8 bytes" : "it is " + std::to_string(size) +
                                                                                   " bytes long, not 8"};
  }
  return SignedTimeRecord{platform::LoadLE64(reinterpret_cast<const unsigned char*>(content->data())), {}};
}

platform::Status WriteSignedTime(const std::string& path, uint64_t seconds) {
  // The game's folder, where the record lies, may not exist yet on a first run.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::Error{folder.string(), ec.value()};
  unsigned char bytes[kRecordSize];
  platform::StoreLE64(bytes, seconds);
  platform::Status written =
      platform::ReplaceFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  if (!written) return platform::Error{path, written.error().errnum};
  return {};
}

}  // namespace units
