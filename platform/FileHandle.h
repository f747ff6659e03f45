// An owned file descriptor: closed when the owner goes away or Close() is called. The one
// place that loops over read(2) and write(2): retries EINTR and short transfers.
//
// On Windows the handle is a HANDLE (posix/ and win32/ hold one implementation each).
// Open takes the same O_ flags there (fcntl.h's O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
// O_EXCL and O_TRUNC; there are no permission bits) and a UTF-8 path; it shares the file
// for reading, writing and deleting, so that an open file can still be renamed over or
// removed as on POSIX, and its handle is never inherited by started programs. Errors
// carry errno values (platform/win32/SystemError.h).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#ifndef _WIN32
#include <unistd.h>
#else
// Flags that change nothing on Windows, so that a caller names them once for both: an
// open there never waits for a writer (there are no FIFOs), and a link is followed.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Status.h"

namespace platform {

class FileHandle {
 public:
  // The system's handle: a file descriptor, or on Windows a HANDLE.
#ifdef _WIN32
  using Native = void*;
  static constexpr Native kClosed = nullptr;
#else
  using Native = int;
  static constexpr Native kClosed = -1;
#endif

  FileHandle() = default;
  explicit FileHandle(Native fd) : fd_(fd) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, kClosed)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, kClosed);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // open(2) with O_CLOEXEC added; the error names the path.
  static Result<FileHandle> Open(const std::string& path, int flags, mode_t mode = 0644);

#ifdef _WIN32
  bool IsOpen() const { return fd_ != kClosed; }
  // Returns 0, or -1 with errno set when CloseHandle failed; 0 when nothing was open.
  int Close();
#else
  bool IsOpen() const { return fd_ >= 0; }
  // Returns the result of close(2), or 0 when nothing was open.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }
#endif
  Native get() const { return fd_; }

  // One read(2), retrying EINTR: the number of bytes read, 0 at end of file.
  Result<size_t> Read(void* buffer, size_t size);
  // One pread(2) at `offset`, retrying EINTR, leaving the file offset alone (a duplicated
  // handle shares it with its original): the number of bytes read, 0 at end of file. On
  // Windows a read at an offset moves the handle's position: do not mix it with Read on
  // one handle there, nor read at an offset beside a writer but through SecondReader.
  Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset) const;
  // Writes all of data, retrying EINTR and short writes.
  Status WriteAll(const void* data, size_t size);
  Status WriteAll(std::string_view data) { return WriteAll(data.data(), data.size()); }
  // Reads to end of file. More than `limit` bytes is an error with errnum EFBIG whose
  // context ends in "larger than limit"; nothing past limit + 1 bytes is read.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // fsync(2).
  Status Sync();
  // fdatasync(2): the bytes and what reading them back needs (the size), not the times.
  // On Windows FlushFileBuffers, which flushes everything and needs a handle open for
  // writing.
  Status SyncData();
  // A second handle of the same open file, sharing its position (fcntl F_DUPFD_CLOEXEC;
  // DuplicateHandle, not inherited).
  Result<FileHandle> Duplicate() const;
  // A handle for reading the same file whose reads at an offset never move this handle's
  // position, so that another thread may read what this one has written while it goes
  // on writing (a duplicate on POSIX, where pread leaves the offset alone; ReOpenFile, a
  // handle with a position of its own, on Windows). Not inherited.
  Result<FileHandle> SecondReader() const;
  // Cuts or extends the file to `size` bytes and puts the position there (ftruncate(2)
  // and lseek(2)).
  Status TruncateAt(uint64_t size);
  // Closes and reports close(2)'s error; the handle is closed either way.
  Status CloseChecked();

 private:
  Native fd_ = kClosed;
};

// Grows this process's table of file descriptors to hold `count` of them (at most its
// RLIMIT_NOFILE), without leaving any open; nothing on Windows, whose handle table has no
// such stall. Called while the process has one thread:
// Linux grows the table of a process with several threads only after an RCU grace
// period, and every thread that opens a file meanwhile waits for it, tens of
// milliseconds on a virtual machine, at each doubling of the table. The verification
// pool holds a few hundred files open at once.
void ReserveDescriptorTable(int count);

// How many descriptors this process may hold open (RLIMIT_NOFILE's soft limit; a
// large number when it sets none, and on Windows, which sets no such limit per process).
uint64_t DescriptorLimit();

// The whole content of the file at path, at most `limit` bytes (see ReadAll).
Result<std::string> ReadWholeFile(const std::string& path, size_t limit = SIZE_MAX);

}  // namespace platform
