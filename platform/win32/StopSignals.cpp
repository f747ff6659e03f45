#include "platform/StopSignals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/win32/SystemError.h"

namespace platform {
namespace {

// A console handler can reach nothing but static storage: the event of the StopSignals
// object that exists, and the signal it stands for.
std::atomic<HANDLE> signal_event{nullptr};
std::atomic<int> pending_signal{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const HANDLE set = signal_event.load();
  if (set == nullptr) return FALSE;  // the default handler ends the process
  int none = 0;
  pending_signal.compare_exchange_strong(none, event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  ::SetEvent(set);
  return TRUE;
}

Result<FileHandle> MakeEvent() {
  HANDLE event = ::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
  if (event == nullptr) return WindowsError("cannot make an event");
  return FileHandle(event);
}

}  // namespace

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "INT";
    case SIGTERM:
      return "TERM";
    default:
      return "?";
  }
}

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  FileHandle event = TRY(MakeEvent());
  std::unique_ptr<StopSignals> signals(new StopSignals(std::move(event), FileHandle()));
  pending_signal = 0;
  signal_event = signals->read_.get();
  if (!::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    signal_event = nullptr;
    return WindowsError("cannot watch the console's control events");
  }
  return signals;
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  signal_event = nullptr;
}

int StopSignals::Take() {
  // Reset before taking: a signal that comes between sets the event again.
  ::ResetEvent(read_.get());
  return pending_signal.exchange(0);
}

std::unique_ptr<StopSignals::Watch> StopSignals::WatchOnThread(std::function<void(int)> onSignal) const {
  return std::unique_ptr<Watch>(new Watch(read_.get(), std::move(onSignal)));
}

StopSignals::Watch::Watch(FileHandle::Native signalEvent, std::function<void(int)> onSignal) {
  auto wake = MakeEvent();
  // Without a way to end the thread there is no thread: the signals then stay pending.
  if (!wake) return;
  wakeRead_ = std::move(*wake);
  thread_ = std::thread([signalEvent, wake = wakeRead_.get(), onSignal = std::move(onSignal)] {
    for (;;) {
      const HANDLE events[2] = {signalEvent, wake};
      const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) return;
      ::ResetEvent(signalEvent);
      const int number = pending_signal.exchange(0);
      if (number != 0) onSignal(number);
    }
  });
}

StopSignals::Watch::~Watch() {
  if (!thread_.joinable()) return;
  ::SetEvent(wakeRead_.get());
  thread_.join();
}

}  // namespace platform
