// A file decoded beside its target and put in place only when complete and checked: a
// temporary file in the target's own folder, under a name that no list entry can take
// (it holds a backslash, which is a separator in every list path), created exclusively,
// then renamed over the target. A reader of the target sees the old bytes or the new
// ones, never a mix; a failed or killed run leaves the installed file as it was. While it
// is staged the data is the owner's alone and never executable (kStagedMode): the bits
// the file is to have are given to it just before the rename.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Units/resume/ResumeRecord.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/Status.h"
#include "platform/Paths.h"

namespace units {

// Every temporary file starts with this name; the next run removes what a killed one
// left (RemoveStaleStagedFiles).
inline constexpr const char* kStagedFilePrefix = platform::kTemporaryNamePrefix;

class StagedFile {
 public:
  // A temporary file beside `target`. A folder in the target's place is refused at once
  // (EISDIR), as it could never be replaced. An existing regular target's bits are
  // noted (FoundMode).
  static platform::Result<StagedFile> Create(const std::filesystem::path& target);
  // A staged file under a fixed name `path` beside `target` (a resumable pair's data
  // file, Units/ResumeRecord.h), opened for reading and writing: empty when `fresh`,
  // else as it is (it must exist; whatever bits it had, it has kStagedMode now). Unlike a
  // temporary one, it stays on disk when it is closed without Commit or Discard, so that
  // a later attempt continues it.
  static platform::Result<StagedFile> OpenResumable(const std::filesystem::path& target,
                                                    const std::filesystem::path& path, bool fresh);

  StagedFile(StagedFile&& other) noexcept
      : file_(std::move(other.file_)), keep_(other.keep_), found_(other.found_), mode_(other.mode_) {}
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  platform::Status Write(const void* data, size_t size);
  // The st_mode of the regular file that stood at the target when the file was staged.
  std::optional<mode_t> FoundMode() const { return found_; }
  // The permission bits the file gets as it is put in place (FileMode.h decides them);
  // without this call, those of an entry that lists no mode.
  void SetMode(mode_t mode) { mode_ = mode; }
  // Gives the file its bits, closes it (checking the close) and renames it over the
  // target; a symbolic link in the target's place is replaced itself. The target never
  // appears without those bits, and the temporary file is gone either way.
  platform::Status Commit();
  // Removes the temporary file; nothing when it is already gone.
  void Discard() { file_.Discard(); }

  // The file's size, and a reader of it (at any offset) that leaves the position the
  // writes go on from alone, for a fetch that checks the kept bytes while it continues.
  platform::Result<uint64_t> Size() const;
  platform::Result<platform::FileHandle> Reader() const;
  // Drops everything after the first `keep` bytes; writing goes on there.
  platform::Status Rewind(uint64_t keep);

  std::string TemporaryPath() const { return platform::PathToUtf8(file_.Path()); }
  const std::filesystem::path& Target() const { return file_.Target(); }

 private:
  StagedFile(platform::TemporaryFile file, bool keep, std::optional<mode_t> found)
      : file_(std::move(file)), keep_(keep), found_(found) {}
  static platform::Result<StagedFile> Staged(platform::TemporaryFile file, bool keep, std::optional<mode_t> found);

  platform::TemporaryFile file_;
  bool keep_ = false;  // stays on disk unless committed or discarded
  std::optional<mode_t> found_;
  std::optional<mode_t> mode_;  // the bits in place; InstalledMode's for no listed mode when unset
};

// Removes the temporary files that a killed run left in `folder`, and every resumable
// pair there (Units/ResumeRecord.h) but those that `keep` accepts, given the pair's
// record and its data file: a pair without a readable record, or with a data file
// missing, always goes.
using KeepResumable = std::function<bool(const ResumeRecord& record, const std::filesystem::path& data)>;
void RemoveStaleStagedFiles(const std::filesystem::path& folder, const KeepResumable& keep = {});

}  // namespace units
