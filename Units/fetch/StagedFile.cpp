#include "Units/fetch/StagedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <cerrno>
#include <utility>

#include "Units/list/FileMode.h"

namespace fs = std::filesystem;

namespace units {
namespace {

// The st_mode of the regular file at `target`, when there is one. A folder there is
// refused: it could never be replaced.
platform::Result<std::optional<mode_t>> TargetMode(const fs::path& target) {
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) != 0) return std::optional<mode_t>();
  if (S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return platform::ErrnoError("cannot replace " + target.string());
  }
  return S_ISREG(existing.st_mode) ? std::optional<mode_t>(existing.st_mode) : std::nullopt;
}

}  // namespace

platform::Result<StagedFile> StagedFile::Staged(platform::TemporaryFile file, bool keep, std::optional<mode_t> found) {
  // Exactly these bits, whatever the umask or the bits a kept file had before.
  if (platform::Status moded = file.SetMode(kStagedMode); !moded) {
    if (keep) file.Keep();  // a kept file is not this call's to remove
    return moded.error();
  }
  return StagedFile(std::move(file), keep, found);
}

platform::Result<StagedFile> StagedFile::Create(const fs::path& target) {
  const std::optional<mode_t> found = TRY(TargetMode(target));
  platform::TemporaryFile file = TRY(platform::TemporaryFile::CreateBeside(target, kStagedFilePrefix, kStagedMode));
  return Staged(std::move(file), /*keep=*/false, found);
}

platform::Result<StagedFile> StagedFile::OpenResumable(const fs::path& target, const fs::path& path, bool fresh) {
  const std::optional<mode_t> found = TRY(TargetMode(target));
  // O_NOFOLLOW: the name is ours alone; whatever else stands there is not written through.
  const int flags = O_RDWR | O_NOFOLLOW | (fresh ? O_CREAT | O_TRUNC : 0);
  platform::TemporaryFile file = TRY(platform::TemporaryFile::OpenNamed(target, path, flags, kStagedMode));
  return Staged(std::move(file), /*keep=*/true, found);
}

platform::Status StagedFile::Commit() {
  if (platform::Status moded = file_.SetMode(mode_.value_or(InstalledMode(-1, found_))); !moded) {
    file_.Discard();
    return moded;
  }
  return file_.Commit();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (keep_) file_.Keep();
    file_ = std::move(other.file_);
    keep_ = other.keep_;
    found_ = other.found_;
    mode_ = other.mode_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (keep_) file_.Keep();
}

platform::Result<uint64_t> StagedFile::Size() const {
  struct stat info {};
  if (::fstat(file_.File().get(), &info) != 0) return platform::ErrnoError("cannot read " + TemporaryPath());
  if (!S_ISREG(info.st_mode)) return platform::Error{"not a file: " + TemporaryPath(), EINVAL};
  return static_cast<uint64_t>(info.st_size);
}

platform::Result<platform::FileHandle> StagedFile::Reader() const {
  const int fd = ::fcntl(file_.File().get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return platform::ErrnoError("cannot read " + TemporaryPath());
  return platform::FileHandle(fd);
}

platform::Status StagedFile::Rewind(uint64_t keep) {
  const int fd = file_.File().get();
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0 || ::lseek(fd, static_cast<off_t>(keep), SEEK_SET) < 0) {
    return platform::ErrnoError("cannot write " + TemporaryPath());
  }
  return {};
}

platform::Status StagedFile::Write(const void* data, size_t size) { return file_.File().WriteAll(data, size); }

void RemoveStaleStagedFiles(const fs::path& folder, const KeepResumable& keep) {
  std::error_code ec;
  std::map<fs::path, ResumePaths> pairs;  // by data file, each pair once
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagedFilePrefix)) {
      ::unlink(it->path().c_str());
    } else if (std::optional<ResumePaths> pair = ResumePairOf(it->path())) {
      pairs.emplace(pair->data, *pair);
    }
  }
  for (const auto& [data, pair] : pairs) {
    struct stat info {};
    const std::optional<ResumeRecord> record = ReadResumeRecord(pair.record);
    const bool wanted =
        record && keep && ::lstat(data.c_str(), &info) == 0 && S_ISREG(info.st_mode) && keep(*record, data);
    if (!wanted) RemoveResumePair(pair);
  }
}

}  // namespace units
