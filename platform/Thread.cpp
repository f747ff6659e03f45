// TThread and the main thread, the same on every system; posix/ and win32/ count the processors.
#include "platform/Thread.h"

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

}  // namespace platform
