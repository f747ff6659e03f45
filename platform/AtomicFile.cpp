// Temporary files and whole-content replacement, the same on every system; posix/ and
// win32/ hold the steps that differ (modes, removal, rename, folder flush).
#include "platform/AtomicFile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr int kNameAttempts = 16;

// A bare name such as "a.txt" has an empty parent path, which cannot be opened as a folder, so "."
// stands for it.
fs::path FolderOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

Result<fs::path> MakeUnderUnusedName(const fs::path& folder, std::string_view prefix,
                                     const std::function<Status(const fs::path&)>& make) {
  // Random bits, not the process id: names stay unique across threads and processes, and
  // a collision is retried rather than shared, since `make` creates exclusively.
  std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    // Sixteen hex digits and the terminating NUL take 17 of these bytes.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    fs::path candidate = folder / (std::string(prefix) + suffix);
    Status made = make(candidate);
    if (made) return candidate;
    // Only a taken name is worth another try. With attempt at 15, the sixteenth name has failed
    // and its EEXIST goes to the caller.
    if (made.error().errnum != EEXIST || attempt + 1 >= kNameAttempts) return made.error();
  }
}

TemporaryFile::TemporaryFile(fs::path target, fs::path path, FileHandle file)
    : target_(std::move(target)), path_(std::move(path)), file_(std::move(file)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, fs::path())),
      file_(std::move(other.file_)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed while path_ still names it. Without the self-assignment test
    // above, this would delete the very file being moved.
    Discard();
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, fs::path());
    file_ = std::move(other.file_);
  }
  return *this;
}

Result<TemporaryFile> TemporaryFile::CreateBeside(const fs::path& target, std::string_view prefix, mode_t mode) {
  FileHandle file;
  fs::path path = TRY(MakeUnderUnusedName(FolderOf(target), prefix, [&file, mode](const fs::path& candidate) -> Status {
    // O_EXCL makes a taken name fail with EEXIST, which MakeUnderUnusedName answers with another
    // name. The open handle leaves the lambda through the captured `file`.
    file = TRY(FileHandle::Open(PathToUtf8(candidate), O_WRONLY | O_CREAT | O_EXCL, mode));
    return {};
  }));
  return TemporaryFile(target, std::move(path), std::move(file));
}

Result<TemporaryFile> TemporaryFile::OpenNamed(const fs::path& target, const fs::path& path, int flags, mode_t mode) {
  FileHandle file = TRY(FileHandle::Open(PathToUtf8(path), flags, mode));
  return TemporaryFile(target, path, std::move(file));
}

Status TemporaryFile::Sync() {
  // Unlike a failed Close, a failed flush leaves the file in place, to be removed by Discard or
  // the destructor.
  if (Status synced = file_.Sync(); !synced) return Error{"cannot flush " + PathToUtf8(path_), synced.error().errnum};
  return {};
}

Status TemporaryFile::Close() {
  if (Status closed = file_.CloseChecked(); !closed) {
    // The message is built before Discard, which empties path_.
    const Error error{"cannot close " + PathToUtf8(path_), closed.error().errnum};
    Discard();
    return error;
  }
  return {};
}

Status TemporaryFile::Commit() {
  // A failed Close has already discarded the file, so its error can be returned directly.
  if (file_.IsOpen()) TRY(Close());
  if (Status renamed = RenameOver(path_, target_); !renamed) {
    const Error error{"cannot replace " + PathToUtf8(target_), renamed.error().errnum, renamed.error().systemCode};
    Discard();
    return error;
  }
  // The temporary name no longer exists; an empty path_ leaves the destructor nothing to remove.
  path_.clear();
  return {};
}

void TemporaryFile::Keep() {
  file_.Close();
  path_.clear();
}

Status ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  TemporaryFile file = TRY(TemporaryFile::CreateBeside(PathFromUtf8(path), kTemporaryNamePrefix, mode));
  // open(2) applies the umask; the caller asked for this mode exactly.
  TRY(file.SetMode(mode));
  if (Status written = file.File().WriteAll(contents); !written) {
    return Error{"cannot write " + PathToUtf8(file.Path()), written.error().errnum};
  }
  // The contents are flushed before the rename, or a crash could leave the target's name on
  // incomplete data.
  TRY(file.Sync());
  TRY(file.Commit());
  // The target already holds the new contents here, so an error means only that the folder's flush
  // failed.
  return SyncFolder(PathToUtf8(FolderOf(PathFromUtf8(path))));
}

}  // namespace platform
