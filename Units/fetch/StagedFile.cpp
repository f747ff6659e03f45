#include "Units/fetch/StagedFile.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <vector>

#include <cerrno>
#include <utility>

#include "Units/list/FileMode.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace units {
namespace {

// The st_mode of the regular file at `target`, when there is one. A folder there is
// refused: it could never be replaced.
platform::Result<std::optional<mode_t>> TargetMode(const fs::path& target) {
  platform::Result<platform::FileStatus> existing = platform::LinkStatusOf(platform::PathToUtf8(target));
  if (!existing) return std::optional<mode_t>();
  if (existing->kind == platform::FileKind::kFolder) {
    return platform::Error{"cannot replace " + platform::PathToUtf8(target), EISDIR};
  }
  return existing->kind == platform::FileKind::kRegular ? std::optional<mode_t>(existing->mode) : std::nullopt;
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
  platform::Result<platform::FileStatus> info = platform::StatusOf(file_.File());
  if (!info) return platform::Error{"cannot read " + TemporaryPath(), info.error().errnum};
  if (info->kind != platform::FileKind::kRegular) return platform::Error{"not a file: " + TemporaryPath(), EINVAL};
  return info->size;
}

platform::Result<platform::FileHandle> StagedFile::Reader() const {
  platform::Result<platform::FileHandle> copy = file_.File().SecondReader();
  if (!copy) return platform::Error{"cannot read " + TemporaryPath(), copy.error().errnum};
  return copy;
}

platform::Status StagedFile::Rewind(uint64_t keep) {
  if (platform::Status cut = file_.File().TruncateAt(keep); !cut) {
    return platform::Error{"cannot write " + TemporaryPath(), cut.error().errnum};
  }
  return {};
}

platform::Status StagedFile::Write(const void* data, size_t size) { return file_.File().WriteAll(data, size); }

void RemoveStaleStagedFiles(const fs::path& folder, const KeepResumable& keep) {
  std::error_code ec;
  std::map<fs::path, ResumePaths> pairs;  // by data file, each pair once
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (platform::PathToUtf8(it->path().filename()).starts_with(kStagedFilePrefix)) {
      (void)platform::RemoveFile(platform::PathToUtf8(it->path()));
    } else if (std::optional<ResumePaths> pair = ResumePairOf(it->path())) {
      pairs.emplace(pair->data, *pair);
    }
  }
  for (const auto& [data, pair] : pairs) {
    const std::optional<ResumeRecord> record = ReadResumeRecord(pair.record);
    // A structured binding is captured by name (clang before 16 cannot capture it).
    const auto isFile = [&path = data] {
      platform::Result<platform::FileStatus> info = platform::LinkStatusOf(platform::PathToUtf8(path));
      return info && info->kind == platform::FileKind::kRegular;
    };
    const bool wanted = record && keep && isFile() && keep(*record, data);
    if (!wanted) RemoveResumePair(pair);
  }
}

}  // namespace units
