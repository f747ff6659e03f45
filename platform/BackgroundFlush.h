// Flushing a file system in the background while a writer fills it. The writer must flush
// before it may call its work durable; left to the end, that flush writes everything at
// once while the writer waits. Flushing every so many bytes on a thread of its own starts
// the disk early, so the final flush finds little left. Background flushes report no
// errors: the writer's own final flush finds them. On Windows, where only an
// administrator may flush a whole volume, it does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/FileHandle.h"

namespace platform {

class BackgroundFlush {
 public:
  // Flushes the file system that holds `folder` each time `batchBytes` more bytes have
  // been written. A folder that cannot be opened makes this do nothing.
  BackgroundFlush(const std::string& folder, uint64_t batchBytes);
  // Waits for a flush under way; starts none.
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // The writer's thread: `bytes` more were written.
  void Written(uint64_t bytes);

 private:
  void Run();

  const uint64_t batchBytes_;
  uint64_t sinceLastRequest_ = 0;  // writer's thread only
  FileHandle folder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform
