// A file decoded beside its target and put in place only when complete and checked: a
// temporary file in the target's own folder, under a name that no list entry can take
// (it holds a backslash, which is a separator in every list path), created exclusively,
// then renamed over the target. A reader of the target sees the old bytes or the new
// ones, never a mix; a failed or killed run leaves the installed file as it was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace units {

// Every temporary file starts with this name; the next run removes what a killed one
// left (RemoveStaleStagedFiles).
inline constexpr const char* kStagedFilePrefix = ".updating\\";

class StagedFile {
 public:
  // A temporary file beside `target`. A folder in the target's place is refused at once
  // (EISDIR), as it could never be replaced. An existing regular target lends its
  // permission bits to the new file.
  static platform::Result<StagedFile> Create(const std::filesystem::path& target);

  StagedFile(StagedFile&& other) noexcept
      : target_(std::move(other.target_)),
        temporary_(std::exchange(other.temporary_, std::string())),
        file_(std::move(other.file_)) {}
  StagedFile& operator=(StagedFile&& other) noexcept {
    if (this != &other) {
      Discard();
      target_ = std::move(other.target_);
      temporary_ = std::exchange(other.temporary_, std::string());
      file_ = std::move(other.file_);
    }
    return *this;
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { Discard(); }

  platform::Status Write(const void* data, size_t size);
  // Gives the temporary file these permission bits, which it keeps when it is renamed:
  // the target never appears without them.
  platform::Status SetMode(mode_t mode);
  // Closes the file (checking the close) and renames it over the target; a symbolic
  // link in the target's place is replaced itself. The temporary file is gone either way.
  platform::Status Commit();
  // Removes the temporary file; nothing when it is already gone.
  void Discard();

  const std::string& TemporaryPath() const { return temporary_; }
  const std::filesystem::path& Target() const { return target_; }

 private:
  StagedFile(std::filesystem::path target, std::string temporary, platform::FileHandle file);

  std::filesystem::path target_;
  std::string temporary_;  // empty once committed or discarded
  platform::FileHandle file_;
};

// Removes the temporary files that a killed run left in `folder`.
void RemoveStaleStagedFiles(const std::filesystem::path& folder);

}  // namespace units
