#include "Units/Transfer.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <optional>
#include <string_view>

#include "Units/DownloaderThread.h"
#include "platform/Clock.h"

namespace units {
namespace {

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The number after the line's first ':' read like "%Ld": leading white space, an
// optional sign, decimal digits. Nothing when no digit follows or the value does not fit.
std::optional<int64_t> ContentLength(std::string_view line) {
  size_t colon = line.find(':');
  std::string rest(line.substr(colon + 1));
  const char* begin = rest.c_str();
  while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  const char* digits = begin + (*begin == '+' || *begin == '-');
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(begin, &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

std::string SpeedText(double bytes_per_second) {
  if (bytes_per_second < 1000) return Format("%.0f B/s", bytes_per_second);
  if (bytes_per_second < 1000000) return Format("%.0f KB/s", bytes_per_second * 0.001);
  return Format("%.1f MB/s", bytes_per_second * 0.000001);
}

std::string ListSizeText(int64_t received, int64_t expected) {
  char text[96];
  std::snprintf(text, sizeof text, "%.1lf MB of %.1f MB", static_cast<double>(received) * 0.000001,
                static_cast<double>(expected) * 0.000001);
  return text;
}

namespace {

size_t HeaderLine(char* data, size_t size, size_t count, void* userdata) {
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.find("Content-Length:") == std::string_view::npos) return n;
  // A value that is not a number leaves the bars as they are.
  std::optional<int64_t> length = ContentLength(line);
  if (!length) return n;
  auto& run = *static_cast<TDownloaderThread*>(userdata);
  run.report.SetFilePosition(0).SetFileMax(*length).SetTotalPosition(0).SetTotalMax(*length);
  run.Apply();
  return n;
}

size_t ListBlock(char* data, size_t size, size_t count, void* userdata) {
  size_t n = size * count;
  auto& run = *static_cast<TDownloaderThread*>(userdata);
  run.listBuffer.append(data, n);
  auto received = static_cast<int64_t>(run.listBuffer.size());
  run.report.SetFilePosition(received)
      .SetTotalPosition(received)
      .SetSizeText(ListSizeText(received, run.settings.totalBar->Max()));
  run.nowTick = platform::QueryPerformanceCounter();
  // An average over the whole transfer. Before any measurable time has passed there is
  // no speed to show, so the text stays as it was.
  int64_t elapsed = run.nowTick - run.lastTick;
  if (elapsed > 0) {
    double seconds = static_cast<double>(elapsed) / static_cast<double>(run.frequency);
    run.report.SetSpeedText(SpeedText(static_cast<double>(received) / seconds));
  }
  run.Apply();
  return n;
}

}  // namespace

void KeepCallbackError(TDownloaderThread& run, std::exception_ptr error) noexcept {
  if (!run.callbackError) run.callbackError = std::move(error);
}

CURLcode Perform(TDownloaderThread& run, CURL* handle) {
  run.callbackError = nullptr;
  CURLcode code = curl_easy_perform(handle);
  if (run.callbackError) std::rethrow_exception(std::exchange(run.callbackError, nullptr));
  return code;
}

size_t HeaderHandler(char* data, size_t size, size_t count, void* userdata) {
  return GuardCallback(*static_cast<TDownloaderThread*>(userdata),
                       [&] { return HeaderLine(data, size, count, userdata); });
}

size_t MemorySink(char* data, size_t size, size_t count, void* userdata) {
  return GuardCallback(*static_cast<TDownloaderThread*>(userdata),
                       [&] { return ListBlock(data, size, count, userdata); });
}

}  // namespace units
