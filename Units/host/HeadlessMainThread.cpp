#include "Units/host/HeadlessMainThread.h"

#include <chrono>

namespace units {

HeadlessMainThread::HeadlessMainThread() : owner_(std::this_thread::get_id()) {}

bool HeadlessMainThread::IsMainThread() const { return std::this_thread::get_id() == owner_; }

void HeadlessMainThread::Send(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  std::atomic<bool> done = false;
  std::unique_lock lock(mutex_);
  tasks_.push_back({std::move(fn), &done});
  wake_main_.notify_all();
  lock.unlock();
  // A sent call is short (a few labels and bars) and comes once per received block. The
  // sender waits for it actively at first: going to sleep would let the scheduler move
  // it to another core each time and lose its cache (the decompressor's working set),
  // which costs far more than the wait itself.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
  while (!done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > until) {
      lock.lock();
      call_done_.wait(lock, [&] { return done.load(std::memory_order_acquire); });
      return;
    }
    std::this_thread::yield();
  }
}

void HeadlessMainThread::Post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  tasks_.push_back({std::move(fn), nullptr});
  wake_main_.notify_all();
}

void HeadlessMainThread::Wake() {
  std::lock_guard lock(mutex_);
  ++wakeups_;
  wake_main_.notify_all();
}

void HeadlessMainThread::PumpUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task.fn();
      lock.lock();
      if (task.done != nullptr) {
        task.done->store(true, std::memory_order_release);
        call_done_.notify_all();
      }
    }
    // Read the wake-up count before testing, so a Wake() between the test and the wait
    // is not lost.
    unsigned seen = wakeups_;
    lock.unlock();
    bool finished = done();
    lock.lock();
    if (finished && tasks_.empty()) return;
    if (finished) continue;
    wake_main_.wait(lock, [&] { return !tasks_.empty() || wakeups_ != seen; });
  }
}

}  // namespace units
