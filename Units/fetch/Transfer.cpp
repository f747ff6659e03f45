#include "Units/fetch/Transfer.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/Text.h"

namespace units {
namespace {

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

CurlLibrary::CurlLibrary() {
  // Nothing sensible can happen without it: stop naming the condition.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) {
    std::fprintf(stderr, "Assertion failed: curl_global_init(CURL_GLOBAL_DEFAULT) == 0\n");
    std::abort();
  }
}

CurlLibrary::~CurlLibrary() { curl_global_cleanup(); }

struct Transfer::Impl {
  std::unique_ptr<CURL, CurlDeleter> handle;
  TransferLimits limits;
  StopRequested stopRequested;
  bool stopped = false;
  ByteSink* sink = nullptr;
  std::exception_ptr callbackError;
  char errorText[CURL_ERROR_SIZE] = {};
  long replyStatus = 0;  // of the reply whose headers are arriving
  bool refusedRedirect = false;

  // Every callback body runs here: an escaping error is kept and stops the transfer.
  template <typename Body>
  size_t Guard(Body&& body) noexcept {
    try {
      return body();
    } catch (...) {
      if (!callbackError) callbackError = std::current_exception();
      return 0;
    }
  }

  static size_t OnData(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    return impl.Guard([&] { return impl.sink->Write(data, size * count); });
  }

  // libcurl asks this while the transfer waits as well as while bytes move: a non-zero
  // answer aborts the transfer.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& impl = *static_cast<Impl*>(self);
    if (impl.sink != nullptr && !impl.callbackError) {
      impl.Guard([&] {
        impl.sink->Idle();
        return size_t{0};
      });
    }
    if (!impl.stopped && impl.stopRequested && impl.stopRequested()) impl.stopped = true;
    if (impl.callbackError) return 1;
    return impl.stopped ? 1 : 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    return impl.Guard([&]() -> size_t {
      const std::string_view line(data, size * count);
      if (!impl.RedirectAllowed(line)) return 0;
      impl.sink->Header(line);
      return size * count;
    });
  }

  // Watches the headers of every reply on the way: a redirect from an https address to
  // an http one stops the transfer before libcurl follows it. (libcurl's protocol list
  // applies to every hop alike, and would let an http -> https -> http chain through.)
  bool RedirectAllowed(std::string_view line) {
    if (StartsWithIgnoreCase(line, "HTTP/")) {
      const size_t space = line.find(' ');
      replyStatus = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      return true;
    }
    if (replyStatus < 300 || replyStatus > 399 || !StartsWithIgnoreCase(line, "Location:")) return true;
    std::string_view target = line.substr(9);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
    const char* scheme = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_SCHEME, &scheme);
    const bool secure = scheme != nullptr && StartsWithIgnoreCase(scheme, "https");
    if (secure && StartsWithIgnoreCase(target, "http:")) {
      refusedRedirect = true;
      return false;
    }
    return true;
  }

  static bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
        return false;
      }
    }
    return true;
  }

  void Prepare(const std::string& url, ByteSink& target) {
    CURL* curl = handle.get();
    curl_easy_reset(curl);
    sink = &target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    // Less than one byte a second for stallSeconds: the server has stopped sending.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (stopRequested) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    errorText[0] = '\0';
    replyStatus = 0;
    refusedRedirect = false;
    stopped = false;
  }

  TransferResult Perform() {
    callbackError = nullptr;
    CURLcode code = curl_easy_perform(handle.get());
    sink = nullptr;
    if (callbackError) std::rethrow_exception(std::exchange(callbackError, nullptr));
    TransferResult result;
    result.ok = code == CURLE_OK;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus);
    // A hop too many, or one to an address that is neither http nor https.
    result.refusedRedirect = refusedRedirect || code == CURLE_TOO_MANY_REDIRECTS ||
                             (code == CURLE_UNSUPPORTED_PROTOCOL && replyStatus >= 300 && replyStatus <= 399);
    result.untrustedCertificate = code == CURLE_PEER_FAILED_VERIFICATION;
    result.stopped = stopped;
    if (stopped) {
      result.ok = false;
    } else if (refusedRedirect) {
      result.error = "redirect from https to http refused";
    } else if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
      result.error = curl_easy_strerror(code);
      // Where the system said why (a refused or reset connection), that is the reason;
      // else libcurl's detail.
      long osError = 0;
      const bool socketFailure = code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
      if (socketFailure && curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
        result.error += std::string(": ") + std::strerror(static_cast<int>(osError));
      } else if (errorText[0] != '\0') {
        result.error += std::string(" (") + errorText + ")";
      }
    }
    return result;
  }
};

Transfer::Transfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transfer::~Transfer() = default;

std::unique_ptr<Transfer> Transfer::Create(const TransferLimits& limits, StopRequested stopRequested) {
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) return nullptr;
  impl->limits = limits;
  impl->stopRequested = std::move(stopRequested);
  return std::unique_ptr<Transfer>(new Transfer(std::move(impl)));
}

TransferResult Transfer::Get(const std::string& url, ByteSink& sink) {
  impl_->Prepare(url, sink);
  return impl_->Perform();
}

TransferResult Transfer::GetFrom(const std::string& url, uint64_t rangeFrom, ByteSink& sink) {
  impl_->Prepare(url, sink);
  const std::string range = std::to_string(rangeFrom) + "-";
  curl_easy_setopt(impl_->handle.get(), CURLOPT_RANGE, range.c_str());
  return impl_->Perform();
}

TransferResult Transfer::Post(const std::string& url, const std::string& body, ByteSink& sink) {
  impl_->Prepare(url, sink);
  CURL* curl = impl_->handle.get();
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return impl_->Perform();
}

std::string FailureReason(const TransferResult& result) {
  if (!result.error.empty()) return result.error;
  if (result.httpStatus >= 400) return "HTTP status " + std::to_string(result.httpStatus);
  return {};
}

std::string PercentEncode(std::string_view bytes) {
  std::unique_ptr<char, CurlFree> escaped(curl_easy_escape(nullptr, bytes.data(), static_cast<int>(bytes.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string SpeedText(double bytes_per_second) {
  if (bytes_per_second < 1000) return Format("%.0f B/s", bytes_per_second);
  if (bytes_per_second < 1000000) return Format("%.0f KB/s", bytes_per_second * 0.001);
  return platform::Megabytes(bytes_per_second, 1) + " MB/s";
}

std::string ListSizeText(int64_t received, int64_t expected) {
  return platform::Megabytes(static_cast<double>(received), 1) + " MB of " +
         platform::Megabytes(static_cast<double>(expected), 1) + " MB";
}

}  // namespace units
