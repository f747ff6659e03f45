/*
 * Ties what publish reads to the file that the folder walk found. IdentityOf notes device and
 * inode during the walk, Open compares them with the descriptor it gets, and ReadAll compares the
 * state kept from Open with the state after the last byte. Once open, the path is not used again
 * except as a name in messages.
 */
#include "tools/publish/SourceFile.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

namespace publish {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr size_t kReadBlock = 1 << 20;

std::string Replaced(const fs::path& shown, const std::string& by) {
  return "cannot publish " + shown.string() + ": it was replaced by " + by +
         " after the game folder was listed; publish again once the folder stays as it is";
}

// The status change time is left out on purpose of this comparison: a chmod or a new hard link
// during the read leaves the content alone.
bool SameContentState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Result<FileIdentity> IdentityOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return platform::ErrnoError("cannot read " + path.string());
  return FileIdentity{info.st_dev, info.st_ino};
}

Result<SourceFile> SourceFile::Open(const fs::path& path, const FileIdentity& expected, const fs::path& shown) {
  // O_NONBLOCK only matters for what is no regular file (a FIFO, a device), which is
  // refused below; O_NOCTTY keeps a terminal from becoming this process's own.
  auto file = platform::FileHandle::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    // With O_NOFOLLOW, open reports a symbolic link in the last component as ELOOP.
    if (file.error().errnum == ELOOP) return Error{Replaced(shown, "a symbolic link")};
    return Error{"cannot read " + shown.string(), file.error().errnum};
  }
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) return platform::ErrnoError("cannot read " + shown.string());
  if (!S_ISREG(opened.st_mode)) {
    return Error{Replaced(shown, S_ISFIFO(opened.st_mode) ? "a FIFO" : "something that is no regular file")};
  }
  // A file renamed over the name has another inode and stops here; one rewritten in place keeps
  // its inode and passes, with its new size and time as the starting state.
  if (FileIdentity{opened.st_dev, opened.st_ino} != expected) return Error{Replaced(shown, "another file")};
  // Reads of a regular file never wait anyway; the flag goes so that nothing later
  // depends on it.
  const int flags = ::fcntl(file->get(), F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and one bit
  // is cleared.
  if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return platform::ErrnoError("cannot read " + shown.string());
  }
  return SourceFile(std::move(*file), opened, shown);
}

// Blocks reach `each` before the final check, so whatever the caller made of them counts only once
// this returns success. The buffer is reused, so `each` must not keep the pointer.
Result<uint64_t> SourceFile::ReadAll(const std::function<Status(const char* data, size_t size)>& each) {
  std::vector<char> block(kReadBlock);
  uint64_t offset = 0;
  for (;;) {
    auto got = file_.ReadAt(block.data(), block.size(), offset);
    if (!got) return Error{"cannot read " + shown_.string(), got.error().errnum};
    if (*got == 0) break;
    if (Status taken = each(block.data(), *got); !taken) return taken.error();
    offset += *got;
  }
  struct stat after {};
  if (::fstat(file_.get(), &after) != 0) return platform::ErrnoError("cannot read " + shown_.string());
  // For a file of 3000000 bytes, blocks of 1048576, 1048576 and 902848 bytes bring `offset` to the
  // size seen at opening.
  if (!SameContentState(opened_, after) || offset != static_cast<uint64_t>(opened_.st_size)) {
    return Error{"cannot publish " + shown_.string() +
                 ": it changed while it was read (its size or modification time differ); publish again once it "
                 "stays unchanged"};
  }
  return offset;
}

Result<platform::FileHandle> SourceFile::Duplicate() const {
  const int copy = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return platform::ErrnoError("cannot read " + shown_.string());
  return platform::FileHandle(copy);
}

uint64_t SourceFile::ModificationSeconds() const {
  // A negative time cast to unsigned would become a huge one far in the future.
  return opened_.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(opened_.st_mtim.tv_sec) : uint64_t{0};
}

}  // namespace publish
