#include "platform/Thread.h"

#include <sched.h>

#include <cassert>

#include "platform/MainThread.h"

namespace platform {
namespace {
MainThread* installed_main_thread = nullptr;
}

void InstallMainThread(MainThread* main_thread) { installed_main_thread = main_thread; }

MainThread& GetMainThread() {
  assert(installed_main_thread != nullptr && "no main thread installed");
  return *installed_main_thread;
}

TThread::~TThread() {
  // Subclasses wait in their own destructors; this only reclaims the OS thread.
  Terminate();
  WaitFor();
}

void TThread::Start() {
  assert(!thread_.joinable());
  thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    // Execute() has its own error trap where errors matter; a worker never takes the
    // process down.
  }
  finished_ = true;
  if (installed_main_thread != nullptr) installed_main_thread->Wake();
}

void TThread::WaitFor() {
  if (!thread_.joinable()) return;
  if (installed_main_thread != nullptr && installed_main_thread->IsMainThread()) {
    installed_main_thread->PumpUntil([this] { return finished_.load(); });
  }
  std::call_once(joined_, [this] { thread_.join(); });
}

void TThread::Synchronize(std::function<void()> fn) { GetMainThread().Send(std::move(fn)); }

void TThread::Queue(std::function<void()> fn) { GetMainThread().Post(std::move(fn)); }

unsigned ProcessorCount() {
  // The processors this process may run on: a container's or a taskset's share, not every
  // processor of the machine, so that a pool never runs more threads than it has cores.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace platform
