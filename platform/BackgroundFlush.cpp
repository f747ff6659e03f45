#include "platform/BackgroundFlush.h"

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace platform {

BackgroundFlush::BackgroundFlush(const std::string& folder, uint64_t batchBytes) : batchBytes_(batchBytes) {
#ifdef _WIN32
  // Only an administrator may flush a Windows volume, and each file is flushed as it is
  // replaced: nothing to do ahead there.
  (void)folder;
#else
  auto opened = FileHandle::Open(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  folder_ = std::move(*opened);
  thread_ = std::thread([this] { Run(); });
#endif
}

BackgroundFlush::~BackgroundFlush() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BackgroundFlush::Written(uint64_t bytes) {
  if (!thread_.joinable()) return;
  sinceLastRequest_ += bytes;
  if (sinceLastRequest_ < batchBytes_) return;
  sinceLastRequest_ = 0;
  {
    std::lock_guard lock(mutex_);
    requested_ = true;  // a request during a flush starts one more after it
  }
  wake_.notify_one();
}

void BackgroundFlush::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
#ifndef _WIN32
    ::syncfs(folder_.get());
#endif
    lock.lock();
  }
}

}  // namespace platform
