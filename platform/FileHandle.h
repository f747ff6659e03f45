// An owned file descriptor: closed when the owner goes away or Close() is called. The one
// place that loops over read(2) and write(2): retries EINTR and short transfers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Status.h"

namespace platform {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // open(2) with O_CLOEXEC added; the error names the path.
  static Result<FileHandle> Open(const std::string& path, int flags, mode_t mode = 0644);

  bool IsOpen() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Returns the result of close(2), or 0 when nothing was open.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

  // One read(2), retrying EINTR: the number of bytes read, 0 at end of file.
  Result<size_t> Read(void* buffer, size_t size);
  // One pread(2) at `offset`, retrying EINTR, leaving the file offset alone (a duplicated
  // handle shares it with its original): the number of bytes read, 0 at end of file.
  Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset) const;
  // Writes all of data, retrying EINTR and short writes.
  Status WriteAll(const void* data, size_t size);
  Status WriteAll(std::string_view data) { return WriteAll(data.data(), data.size()); }
  // Reads to end of file. More than `limit` bytes is an error with errnum EFBIG whose
  // context ends in "larger than limit"; nothing past limit + 1 bytes is read.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // fsync(2).
  Status Sync();
  // Closes and reports close(2)'s error; the handle is closed either way.
  Status CloseChecked();

 private:
  int fd_ = -1;
};

// Grows this process's table of file descriptors to hold `count` of them (at most its
// RLIMIT_NOFILE), without leaving any open. Called while the process has one thread:
// Linux grows the table of a process with several threads only after an RCU grace
// period, and every thread that opens a file meanwhile waits for it, tens of
// milliseconds on a virtual machine, at each doubling of the table. The verification
// pool holds a few hundred files open at once.
void ReserveDescriptorTable(int count);

// How many descriptors this process may hold open (RLIMIT_NOFILE's soft limit; a
// large number when it sets none).
uint64_t DescriptorLimit();

// The whole content of the file at path, at most `limit` bytes (see ReadAll).
Result<std::string> ReadWholeFile(const std::string& path, size_t limit = SIZE_MAX);

}  // namespace platform
