#include "Units/trust/SignedTime.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "Units/install/StateCache.h"
#include "platform/AtomicFile.h"
#include "platform/Endian.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"

namespace units {
namespace {

constexpr size_t kRecordSize = 8;

platform::Error CannotRead(const std::string& path, int errnum) { return platform::Error{path, errnum}; }

}  // namespace

std::string SignedTimePath(const std::string& stateCachePath) {
  // Always under a name no list entry can take: a game may ship a signed.dat of its own,
  // and a record read from or written over a game file would refuse good lists or damage
  // the game.
  return platform::PathToUtf8(platform::PathFromUtf8(stateCachePath).replace_filename(platform::PathFromUtf8(OwnFileName("signed.dat", true))));
}

platform::Result<SignedTimeRecord> ReadSignedTime(const std::string& path) {
  platform::Result<platform::FileStatus> info = platform::StatusOf(path);
  if (!info) {
    if (info.error().errnum == ENOENT || info.error().errnum == ENOTDIR) return SignedTimeRecord{};
    return CannotRead(path, info.error().errnum);
  }
  if (info->kind != platform::FileKind::kRegular) return SignedTimeRecord{0, "it is not a file"};
  // Non-blocking, and checked again once open: what lies there may change meanwhile.
  auto file = platform::FileHandle::Open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return CannotRead(path, file.error().errnum);
  info = platform::StatusOf(*file);
  if (!info || info->kind != platform::FileKind::kRegular) return SignedTimeRecord{0, "it is not a file"};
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
  const std::filesystem::path folder = platform::PathFromUtf8(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::Error{platform::PathToUtf8(folder), ec.value()};
  unsigned char bytes[kRecordSize];
  platform::StoreLE64(bytes, seconds);
  platform::Status written =
      platform::ReplaceFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  if (!written) return platform::Error{path, written.error().errnum};
  return {};
}

}  // namespace units
