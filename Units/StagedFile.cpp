#include "Units/StagedFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

namespace fs = std::filesystem;

namespace units {
namespace {

std::string RandomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

}  // namespace

StagedFile::StagedFile(fs::path target, std::string temporary, platform::FileHandle file)
    : target_(std::move(target)), temporary_(std::move(temporary)), file_(std::move(file)) {}

platform::Result<StagedFile> StagedFile::Create(const fs::path& target) {
  struct stat existing {};
  const bool exists = ::lstat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return platform::ErrnoError("cannot replace " + target.string());
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0;; ++attempt) {
    std::string temporary = (folder / (kStagedFilePrefix + RandomSuffix())).string();
    auto file = platform::FileHandle::Open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!file) {
      if (file.error().errnum == EEXIST && attempt < 16) continue;
      return file.error();
    }
    if (exists && S_ISREG(existing.st_mode)) ::fchmod(file->get(), existing.st_mode & 07777);
    return StagedFile(target, std::move(temporary), std::move(*file));
  }
}

platform::Status StagedFile::Write(const void* data, size_t size) { return file_.WriteAll(data, size); }

platform::Status StagedFile::SetMode(mode_t mode) {
  if (::fchmod(file_.get(), mode) != 0) return platform::ErrnoError("cannot set the mode of " + temporary_);
  return {};
}

platform::Status StagedFile::Commit() {
  platform::Status closed = file_.CloseChecked();
  if (!closed) {
    Discard();
    return closed;
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    platform::Error error = platform::ErrnoError("cannot replace " + target_.string());
    Discard();
    return error;
  }
  temporary_.clear();
  return {};
}

void StagedFile::Discard() {
  file_.Close();
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  temporary_.clear();
}

void RemoveStaleStagedFiles(const fs::path& folder) {
  std::error_code ec;
  const std::string prefix = kStagedFilePrefix;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) ::unlink(it->path().c_str());
  }
}

}  // namespace units
