// A main thread without a window system: a queue of calls that the owning thread serves
// while it waits. Used by the headless updater and by the engine's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/MainThread.h"

namespace units {

class HeadlessMainThread : public platform::MainThread {
 public:
  // The constructing thread becomes the main thread.
  HeadlessMainThread();

  void Send(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  bool IsMainThread() const override;
  void PumpUntil(const std::function<bool()>& done) override;
  void Wake() override;

 private:
  struct Task {
    std::function<void()> fn;
    std::atomic<bool>* done = nullptr;  // set for sent calls; the sender waits on it
  };

  const std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable wake_main_;
  std::condition_variable call_done_;
  std::deque<Task> tasks_;
  unsigned wakeups_ = 0;
};

}  // namespace units
