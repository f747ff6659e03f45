/*
 * The writer's thread counts bytes and raises a flag under the mutex; a worker thread waits for
 * that flag and calls syncfs. Requests made during one flush merge into a single further flush.
 */
#include "platform/BackgroundFlush.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

BackgroundFlush::BackgroundFlush(const std::string& folder, uint64_t batchBytes) : batchBytes_(batchBytes) {
  auto opened = FileHandle::Open(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  folder_ = std::move(*opened);
  thread_ = std::thread([this] { Run(); });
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
    // Checked before the request, so stopping drops a flush that is still pending.
    if (stopping_) return;
    requested_ = false;
    // Released during the flush so that Written never waits for the disk.
    lock.unlock();
    ::syncfs(folder_.get());
    lock.lock();
  }
}

}  // namespace platform
