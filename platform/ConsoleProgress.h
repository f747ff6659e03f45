// Output of the command-line tools: whole lines on standard output, and on a terminal one
// live progress line on standard error that the lines print over. Piped output never
// sees the progress line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// "[#########-----------]  45.1 of 150.0 MB  11.2 MB/s  9 s left", with `prefix` and two
// spaces first when it is not empty. Megabytes are 1,000,000 bytes. The rate and the time
// left are left out until `seconds` is long enough to tell them.
std::string FormatProgress(uint64_t done, uint64_t total, double seconds, const std::string& prefix = {});

// "150.0 MB" (1,000,000 bytes to the megabyte).
std::string FormatMegabytes(uint64_t bytes);

// "9 s", "2 min 5 s", "1 h 3 min".
std::string FormatDuration(double seconds);

// Safe to use from several threads.
class ConsoleOutput {
 public:
  // `live` is whether a progress line may be drawn: by default, whether standard error is
  // a terminal.
  ConsoleOutput();
  explicit ConsoleOutput(bool live) : live_(live) {}

  bool live() const { return live_; }

  // One line on standard output, written whole and flushed.
  void Line(const std::string& text);
  // One line on standard error, written whole over the progress line, which the next
  // Progress draws again.
  void ErrorLine(const std::string& text);
  // Replaces the progress line, at most ten times a second; nothing when not live.
  void Progress(const std::string& text);
  // Removes the progress line.
  void Finish();

 private:
  void ClearProgress();

  std::mutex mutex_;
  const bool live_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace platform
