#include "platform/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A signal handler can reach nothing but static storage: the pipe's write end, set while
// a StopSignals object exists.
std::atomic<int> signal_pipe{-1};
struct sigaction previous_actions[std::size(kSignals)];

void OnStopSignal(int signal) {
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds enough requests to stop.
    [[maybe_unused]] ssize_t written = ::write(fd, &number, 1);
  }
  errno = saved;
}

Result<std::pair<FileHandle, FileHandle>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("cannot make a pipe");
  return std::pair<FileHandle, FileHandle>{FileHandle(fds[0]), FileHandle(fds[1])};
}

}  // namespace

const char* SignalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? name : "?";
}

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  auto [readEnd, writeEnd] = TRY(MakePipe());
  std::unique_ptr<StopSignals> signals(new StopSignals(std::move(readEnd), std::move(writeEnd)));
  signal_pipe = signals->write_.get();
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_actions[i]);
  return signals;
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_actions[i], nullptr);
  signal_pipe = -1;
}

int StopSignals::Take() {
  unsigned char number = 0;
  for (;;) {
    const ssize_t n = ::read(read_.get(), &number, 1);
    if (n == 1) return number;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

std::unique_ptr<StopSignals::Watch> StopSignals::WatchOnThread(std::function<void(int)> onSignal) const {
  return std::unique_ptr<Watch>(new Watch(read_.get(), std::move(onSignal)));
}

StopSignals::Watch::Watch(int signalFd, std::function<void(int)> onSignal) {
  auto wake = MakePipe();
  // Without a way to end the thread there is no thread: the signals then stay pending.
  if (!wake) return;
  wakeRead_ = std::move(wake->first);
  wakeWrite_ = std::move(wake->second);
  thread_ = std::thread([signalFd, wake = wakeRead_.get(), onSignal = std::move(onSignal)] {
    for (;;) {
      pollfd fds[2] = {{signalFd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      unsigned char number = 0;
      if (::read(signalFd, &number, 1) == 1) onSignal(number);
    }
  });
}

StopSignals::Watch::~Watch() {
  if (!thread_.joinable()) return;
  const unsigned char stop = 0;
  [[maybe_unused]] ssize_t written = ::write(wakeWrite_.get(), &stop, 1);
  thread_.join();
}

}  // namespace platform
