// The window's thread as other threads see it: calls sent there and waited for
// (Synchronize), calls posted there without waiting (Queue), and, on the window's thread
// itself, serving those calls while it waits for something else (a worker's end).
// The window and the headless host each install one implementation at start-up.
#pragma once

#include <functional>

namespace platform {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Runs fn on the main thread and returns once it has run. Called on the main thread
  // itself, runs fn at once.
  virtual void Send(std::function<void()> fn) = 0;
  // Runs fn on the main thread later, in posting order; returns at once.
  virtual void Post(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
  // Main thread only: serves sent and posted calls until done() is true. done is tested
  // after each served call and whenever Wake() is called.
  virtual void PumpUntil(const std::function<bool()>& done) = 0;
  // Any thread: makes a PumpUntil in progress test its condition again.
  virtual void Wake() = 0;
};

void InstallMainThread(MainThread* main_thread);
MainThread& GetMainThread();

}  // namespace platform
