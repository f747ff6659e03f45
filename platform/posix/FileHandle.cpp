// FileHandle on POSIX: file descriptors, read(2), write(2), pread(2), fsync(2).
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace platform {

// O_CLOEXEC is added whatever the caller passes, so programs started by exec do not inherit the
// descriptor.
Result<FileHandle> FileHandle::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("cannot open " + path);
  return FileHandle(fd);
}

// One write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
// other 6. After an error, the bytes already written stay in the file.
Status FileHandle::WriteAll(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("cannot write");
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// May return fewer bytes than asked for; zero for a nonzero size means the end of the file.
Result<size_t> FileHandle::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError("cannot read");
  }
}

// Leaves the descriptor's own offset alone, so it does not disturb Read or a duplicate sharing
// that offset.
Result<size_t> FileHandle::ReadAt(void* buffer, size_t size, uint64_t offset) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError("cannot read");
  }
}

Status FileHandle::Sync() {
  if (::fsync(fd_) != 0) return ErrnoError("cannot flush");
  return {};
}

// Skips metadata such as timestamps, but still flushes what is needed to read the data back,
// including a changed size.
Status FileHandle::SyncData() {
  if (::fdatasync(fd_) != 0) return ErrnoError("cannot flush");
  return {};
}

// The copy shares its file offset with the original: a Read or WriteAll through one moves the
// other.
Result<FileHandle> FileHandle::Duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("cannot duplicate a file descriptor");
  return FileHandle(copy);
}

Result<FileHandle> FileHandle::SecondReader() const { return Duplicate(); }

Status FileHandle::TruncateAt(uint64_t size) {
  // Cutting does not move the offset; without the seek, a later write from beyond the new end
  // would leave a gap of zeros.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
    return ErrnoError("cannot cut a file");
  }
  return {};
}

Status FileHandle::CloseChecked() {
  if (Close() != 0) return ErrnoError("cannot close");
  return {};
}

void ReserveDescriptorTable(int count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Descriptors must stay below the soft limit: a count of 4096 under a limit of 1024 becomes
    // 1024, and the highest one requested is 1023.
    count = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(count), limit.rlim_cur));
  }
  if (count <= 1) return;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  // The table grows to hold the highest descriptor ever taken, and never shrinks.
  const int highest = ::fcntl(probe, F_DUPFD_CLOEXEC, count - 1);
  if (highest >= 0) ::close(highest);
  ::close(probe);
}

// A failed query gives the same answer as no limit.
uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform
