/*
 * Formats transfer figures as text and keeps the output of several threads apart. The Format
 * functions hold no state, while ConsoleOutput has one mutex over both streams and over shown_,
 * which tells whether a progress line stands on the terminal. Line, ErrorLine and Finish erase
 * that line under the lock before anything else, and a later Progress draws it again.
 */
#include "platform/ConsoleProgress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/Text.h"

namespace platform {
namespace {

constexpr int kBarWidth = 20;
// Before this, a rate says more about start-up than about the transfer.
constexpr double kRateAfterSeconds = 0.5;

std::string Megabytes(uint64_t bytes) { return platform::Megabytes(static_cast<double>(bytes), 1); }

}  // namespace

std::string FormatMegabytes(uint64_t bytes) { return Megabytes(bytes) + " MB"; }

std::string FormatDuration(double seconds) {
  // Rounds up, so 8.1 seconds reads "9 s", and "0 s" appears only when nothing is left; a negative
  // time counts as 0.
  const auto whole = static_cast<uint64_t>(std::max(0.0, std::ceil(seconds)));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

std::string FormatProgress(uint64_t done, uint64_t total, double seconds, const std::string& prefix) {
  // More bytes than announced raise the total; otherwise the bar would outgrow its width and total
  // - done below would wrap around.
  if (done > total) total = done;
  // 75 of 150 bytes fill 10 of the 20 cells; a total of 0 draws an empty bar instead of dividing
  // by zero.
  const int filled = total ? static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * kBarWidth) : 0;
  std::string line = prefix.empty() ? std::string() : prefix + "  ";
  line += "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]  ";
  line += Megabytes(done) + " of " + Megabytes(total) + " MB";
  if (seconds >= kRateAfterSeconds && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    line += "  " + platform::Megabytes(rate, 1) + " MB/s  " + FormatDuration(static_cast<double>(total - done) / rate) + " left";
  }
  return line;
}

ConsoleOutput::ConsoleOutput() : live_(::isatty(STDERR_FILENO) == 1) {}

void ConsoleOutput::Line(const std::string& text) {
  std::lock_guard lock(mutex_);
  ClearProgress();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleOutput::ErrorLine(const std::string& text) {
  std::lock_guard lock(mutex_);
  ClearProgress();
  const std::string whole = text + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void ConsoleOutput::Progress(const std::string& text) {
  if (!live_) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // An update within 100 ms of the last one is dropped, not kept for later. Once the line has been
  // cleared, shown_ is false and the next text draws at once.
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void ConsoleOutput::Finish() {
  std::lock_guard lock(mutex_);
  ClearProgress();
}

// The caller holds mutex_; taking it again here would deadlock, since std::mutex is not recursive.
void ConsoleOutput::ClearProgress() {
  if (!shown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace platform
