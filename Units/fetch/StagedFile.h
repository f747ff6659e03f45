// A file decoded beside its target and put in place only when complete and checked: a
// temporary file in the target's own folder, under a name that no list entry can take
// (it holds a backslash, which is a separator in every list path), created exclusively,
// then renamed over the target. A reader of the target sees the old bytes or the new
// ones, never a mix; a failed or killed run leaves the installed file as it was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "Units/resume/ResumeRecord.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace units {

// Every temporary file starts with this name; the next run removes what a killed one
// left (RemoveStaleStagedFiles).
inline constexpr const char* kStagedFilePrefix = platform::kTemporaryNamePrefix;

class StagedFile {
 public:
  // A temporary file beside `target`. A folder in the target's place is refused at once
  // (EISDIR), as it could never be replaced. An existing regular target lends its
  // permission bits to the new file.
  static platform::Result<StagedFile> Create(const std::filesystem::path& target);
  // A staged file under a fixed name `path` beside `target` (a resumable pair's data
  // file, Units/ResumeRecord.h), opened for reading and writing: empty when `fresh`,
  // else as it is (it must exist). Unlike a temporary one, it stays on disk when it is
  // closed without Commit or Discard, so that a later attempt continues it.
  static platform::Result<StagedFile> OpenResumable(const std::filesystem::path& target,
                                                    const std::filesystem::path& path, bool fresh);

  StagedFile(StagedFile&& other) noexcept : file_(std::move(other.file_)), keep_(other.keep_) {}
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  platform::Status Write(const void* data, size_t size);
  // Gives the temporary file these permission bits, which it keeps when it is renamed:
  // the target never appears without them.
  platform::Status SetMode(mode_t mode) { return file_.SetMode(mode); }
  // Closes the file (checking the close) and renames it over the target; a symbolic
  // link in the target's place is replaced itself. The temporary file is gone either way.
  platform::Status Commit() { return file_.Commit(); }
  // Removes the temporary file; nothing when it is already gone.
  void Discard() { file_.Discard(); }

  // The file's size, and a handle of its own on the same open file (reading from any
  // offset with pread), for a fetch that continues it.
  platform::Result<uint64_t> Size() const;
  platform::Result<platform::FileHandle> Reader() const;
  // Drops everything after the first `keep` bytes; writing goes on there.
  platform::Status Rewind(uint64_t keep);

  std::string TemporaryPath() const { return file_.Path().string(); }
  const std::filesystem::path& Target() const { return file_.Target(); }

 private:
  explicit StagedFile(platform::TemporaryFile file, bool keep = false) : file_(std::move(file)), keep_(keep) {}

  platform::TemporaryFile file_;
  bool keep_ = false;  // stays on disk unless committed or discarded
};

// Removes the temporary files that a killed run left in `folder`, and every resumable
// pair there (Units/ResumeRecord.h) but those that `keep` accepts, given the pair's
// record and its data file: a pair without a readable record, or with a data file
// missing, always goes.
using KeepResumable = std::function<bool(const ResumeRecord& record, const std::filesystem::path& data)>;
void RemoveStaleStagedFiles(const std::filesystem::path& folder, const KeepResumable& keep = {});

}  // namespace units
