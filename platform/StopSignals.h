// The signals that ask a program to end (SIGINT, SIGTERM, SIGHUP) as bytes on a pipe, so
// that the program ends its work cleanly on its own thread instead of dying mid-write.
// The handler only writes the signal's number to the pipe (async-signal-safe); the
// program watches the read end: the window with its event loop, a command-line program
// with Watch().
//
// On Windows the console's control events stand for the signals: Ctrl+C for SIGINT,
// Ctrl+Break, the console's closing, log-off and shut-down for SIGTERM. The handler
// (SetConsoleCtrlHandler) records the number and sets an event, which Fd() then is.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace platform {

// The conventional exit status of a program that ended because of `signal`: 128 + its
// number (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
inline int ExitCodeForSignal(int signal) { return 128 + signal; }

// The signal's abbreviation without "SIG" ("INT", "TERM"; sigabbrev_np on Linux).
const char* SignalName(int signal);

class StopSignals {
 public:
  // Installs the handlers; the previous ones come back when the object goes. One object
  // at a time per process. Started programs get the default handlers back on exec.
  static Result<std::unique_ptr<StopSignals>> Install();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable while a signal is pending (on Windows: an event, set while one is).
  FileHandle::Native Fd() const { return read_.get(); }
  // The number of a pending signal, 0 when none is (never blocks).
  int Take();

  // Calls onSignal(number) on a thread of its own for each signal that arrives, until
  // the returned object goes.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class StopSignals;
    Watch(FileHandle::Native signalFd, std::function<void(int)> onSignal);
    FileHandle wakeRead_, wakeWrite_;
    std::thread thread_;
  };
  std::unique_ptr<Watch> WatchOnThread(std::function<void(int)> onSignal) const;

 private:
  StopSignals(FileHandle read, FileHandle write) : read_(std::move(read)), write_(std::move(write)) {}
  FileHandle read_, write_;
};

}  // namespace platform
