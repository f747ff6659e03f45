#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/FileHandle.h"

namespace platform {
namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name beside path that no other writer picks: pid plus random bits, created with
// O_EXCL so a collision is retried rather than shared.
Result<std::pair<std::string, FileHandle>> CreateTemporaryBeside(const std::string& path, mode_t mode) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0;; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(random()));
    std::string temporary = path + suffix;
    auto file = FileHandle::Open(temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (file) return std::pair{std::move(temporary), std::move(*file)};
    if (file.error().errnum != EEXIST || attempt >= 16) return file.error();
  }
}

}  // namespace

Status SyncFolder(const std::string& folder) {
  auto handle = FileHandle::Open(folder, O_RDONLY | O_DIRECTORY);
  if (!handle) return handle.error();
  if (auto synced = handle->Sync(); !synced) return Error{"cannot flush folder " + folder, synced.error().errnum};
  return {};
}

Status ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  auto created = CreateTemporaryBeside(path, mode);
  if (!created) return created.error();
  // Named members, not a structured binding: clang 14 cannot capture one in a lambda.
  const std::string& temporary = created->first;
  FileHandle& file = created->second;

  auto failed = [&temporary](const Error& error) -> Status {
    ::unlink(temporary.c_str());
    return error;
  };
  // open(2) applies the umask; the caller asked for this mode exactly.
  if (::fchmod(file.get(), mode) != 0) return failed(ErrnoError("cannot set the mode of " + temporary));
  if (auto written = file.WriteAll(contents); !written) {
    return failed(Error{"cannot write " + temporary, written.error().errnum});
  }
  if (auto synced = file.Sync(); !synced) return failed(Error{"cannot flush " + temporary, synced.error().errnum});
  if (auto closed = file.CloseChecked(); !closed) {
    return failed(Error{"cannot close " + temporary, closed.error().errnum});
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(ErrnoError("cannot replace " + path));
  return SyncFolder(FolderOf(path));
}

}  // namespace platform
