// Worker threads in the manner of the window toolkit: created suspended, started
// explicitly, able to run code on the window's thread and wait for it (Synchronize) or
// not (Queue), with a termination request that the worker polls.
//
// Contract for subclasses: the worker must have ended before the subclass's members are
// destroyed, so every subclass destructor calls WaitFor() (after Terminate() when it
// wants the worker to stop early). A subclass that should run at once calls Start() as
// the last statement of its own constructor.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class TThread {
 public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts Execute() on a new thread. Call once.
  void Start();
  // Raises the termination request; the worker sees it through Terminated().
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // Waits until Execute() has returned. On the main thread it keeps serving the
  // worker's Synchronize and Queue calls meanwhile, so a worker waiting for the window
  // cannot deadlock its owner. Returns at once for a thread never started.
  void WaitFor();
  bool Finished() const { return finished_; }

 protected:
  virtual void Execute() = 0;
  // Runs fn on the main thread; the calling worker waits until it has run.
  static void Synchronize(std::function<void()> fn);
  // Runs fn on the main thread later; returns at once.
  static void Queue(std::function<void()> fn);

 private:
  void Run();

  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::once_flag joined_;
};

// An unnamed mutex, not initially owned.
class TMutex {
 public:
  void Acquire() { mutex_.lock(); }
  void Release() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a TMutex for its own lifetime.
class TMutexLocker {
 public:
  explicit TMutexLocker(TMutex& mutex) : mutex_(mutex) { mutex_.Acquire(); }
  ~TMutexLocker() { mutex_.Release(); }
  TMutexLocker(const TMutexLocker&) = delete;
  TMutexLocker& operator=(const TMutexLocker&) = delete;

 private:
  TMutex& mutex_;
};

// The number of logical processors this process may run on (at least 1).
unsigned ProcessorCount();

}  // namespace platform
