/*
 * Runs functions handed over by other threads on the thread that constructed the object, which
 * must be inside PumpUntil to serve them. One mutex guards the queue, the wake-up count and each
 * sender's done flag; wake_main_ rouses the pump and call_done_ the waiting senders.
 */
#include "platform/HeadlessMainThread.h"

namespace platform {

HeadlessMainThread::HeadlessMainThread() : owner_(std::this_thread::get_id()) {}

bool HeadlessMainThread::IsMainThread() const { return std::this_thread::get_id() == owner_; }

void HeadlessMainThread::Send(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  // The queued task points at this local, which stays valid because the wait below ends only after
  // the pump has set it.
  bool done = false;
  std::unique_lock lock(mutex_);
  tasks_.push_back({std::move(fn), &done});
  wake_main_.notify_all();
  call_done_.wait(lock, [&] { return done; });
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
      // Unlocked while fn runs, so that fn may itself call Send, Post or Wake.
      lock.unlock();
      task.fn();
      lock.lock();
      if (task.done != nullptr) {
        *task.done = true;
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
    // A call queued while done() ran unlocked is served first; returning now would leave its
    // sender waiting.
    if (finished) continue;
    wake_main_.wait(lock, [&] { return !tasks_.empty() || wakeups_ != seen; });
  }
}

}  // namespace platform
