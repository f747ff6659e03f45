#include "Units/StagedFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace units {

platform::Result<StagedFile> StagedFile::Create(const fs::path& target) {
  struct stat existing {};
  const bool exists = ::lstat(target.c_str(), &existing) == 0;
  // lstat judges the name itself, so a symbolic link to a folder passes here; it lends no
  // permission bits either.
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return platform::ErrnoError("cannot replace " + target.string());
  }
  auto file = platform::TemporaryFile::CreateBeside(target, kStagedFilePrefix);
  if (!file) return file.error();
  if (exists && S_ISREG(existing.st_mode)) ::fchmod(file->File().get(), existing.st_mode & 07777);
  return StagedFile(std::move(*file));
}

platform::Status StagedFile::Write(const void* data, size_t size) { return file_.File().WriteAll(data, size); }

void RemoveStaleStagedFiles(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagedFilePrefix)) ::unlink(it->path().c_str());
  }
}

}  // namespace units
