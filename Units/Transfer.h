// Transfers through libcurl's easy interface: the owned handle, the update list's memory
// sink and header handler, and the speed text shared with the decode path.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace units {

class TDownloaderThread;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// "%.0f B/s" below 1000, "%.0f KB/s" below 1,000,000, else (NaN too) "%.1f MB/s";
// decimal units.
std::string SpeedText(double bytes_per_second);

// The update list's size text: "%.1lf MB of %.1f MB" with both byte counts in MB.
std::string ListSizeText(int64_t received, int64_t expected);

// libcurl is C code: an error must never unwind through it. Each callback runs its body
// through GuardCallback, which keeps an escaping error on the run and stops the transfer;
// Perform raises that error again once libcurl has returned, so it reaches the run's
// error trap as if the callback had raised it directly.
void KeepCallbackError(TDownloaderThread& run, std::exception_ptr error) noexcept;
template <typename Body>
size_t GuardCallback(TDownloaderThread& run, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    KeepCallbackError(run, std::current_exception());
    return 0;
  }
}
CURLcode Perform(TDownloaderThread& run, CURL* handle);

// libcurl callbacks of the update-list transfer; userdata is the TDownloaderThread.
size_t MemorySink(char* data, size_t size, size_t count, void* userdata);
size_t HeaderHandler(char* data, size_t size, size_t count, void* userdata);

}  // namespace units
