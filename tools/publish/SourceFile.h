// A file of the game folder as publish reads it: opened once, checked to be the file the
// walk of the folder found, and read through that one descriptor. Between the walk and
// the read, a build step, a second user or a race may put a symbolic link (to the
// signing key, say) or a FIFO (which blocks open() for good) under the file's name; a
// path opened and read twice could then publish something else than what was checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace publish {

// Which file the walk found: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` itself (a symbolic link is not followed).
platform::Result<FileIdentity> IdentityOf(const std::filesystem::path& path);

class SourceFile {
 public:
  // Opens `path` without following a symbolic link in its last component and without
  // waiting (opening a FIFO for reading would wait for a writer), then checks the
  // descriptor: a regular file with the identity the walk saw. Every refusal names
  // `shown` (the name in the game folder, which for a link is not `path`).
  static platform::Result<SourceFile> Open(const std::filesystem::path& path, const FileIdentity& expected,
                                           const std::filesystem::path& shown);

  // Reads the file from its start to its end, handing each block to `each` (which may
  // stop the read with an error). Refused when the file's size or modification time
  // differ afterwards from when it was opened, or the bytes read from its size: it
  // changed while it was read. Returns how many bytes were read.
  platform::Result<uint64_t> ReadAll(const std::function<platform::Status(const char* data, size_t size)>& each);

  // What fstat(2) said when the file was opened.
  const struct stat& Opened() const { return opened_; }
  // Its modification time in Unix seconds (0 for times before 1970).
  uint64_t ModificationSeconds() const;
  // A second descriptor of the same open file, for a reader of its own (pread only: the
  // two share one offset).
  platform::Result<platform::FileHandle> Duplicate() const;

 private:
  SourceFile(platform::FileHandle file, const struct stat& opened, std::filesystem::path shown)
      : file_(std::move(file)), opened_(opened), shown_(std::move(shown)) {}

  platform::FileHandle file_;
  struct stat opened_ {};
  std::filesystem::path shown_;
};

}  // namespace publish
