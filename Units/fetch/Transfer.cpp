#include "Units/fetch/Transfer.h"
#include "Units/fetch/HeaderLine.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "platform/Status.h"
#include "platform/Text.h"
#include "platform/TrustStore.h"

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

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlText = std::unique_ptr<char, CurlFree>;

CurlText UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

// The scheme of an address as libcurl's URL parser reads it; empty when it reads none.
std::string SchemeOf(const std::string& address) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  CurlText scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  return scheme ? std::string(scheme.get()) : std::string();
}

struct RedirectTarget {
  std::string url, scheme;
};

// A redirect's target (CURLINFO_REDIRECT_URL) made whole against the address that
// answered, as libcurl's own following reads it: relative targets resolved, spaces and
// bytes beyond ASCII percent-encoded. Nothing when it cannot be read as an address.
std::optional<RedirectTarget> ResolveRedirect(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText whole = UrlPart(url.get(), CURLUPART_URL);
  CurlText scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (!whole || !scheme) return std::nullopt;
  return RedirectTarget{whole.get(), scheme.get()};
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsScheme(const std::string& scheme, const char* name) { return LowerCase(scheme) == name; }

// A header's value without the white space around it and the line end.
std::string_view HeaderValue(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = line.substr(colon + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// A validator as a server sent it, when it is one that can be sent back as it is:
// printable ASCII, not empty, bounded. Anything else is taken as none.
std::string UsableValidator(std::string_view value) {
  if (value.empty() || value.size() > kMaxValidatorLength) return {};
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return {};
  }
  return std::string(value);
}

// An address from a server's reply, fit for a box: one line, bounded.
std::string Shown(const std::string& address) { return platform::OneLine(platform::BoundedText(address, 300)); }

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
  using Clock = std::chrono::steady_clock;
  enum class Bound { None, Time, Rate };

  std::unique_ptr<CURL, CurlDeleter> handle;
  TransferLimits limits;
  StopRequested stopRequested;
  bool stopped = false;
  ByteSink* sink = nullptr;
  std::exception_ptr callbackError;
  char errorText[CURL_ERROR_SIZE] = {};
  // The request: the address of the hop under way (libcurl refers to it while it
  // runs), its scheme as libcurl reads it, and whether it is a POST.
  std::string url;
  std::string scheme;
  bool post = false;
  RequestBounds bounds;
  Clock::time_point started;
  int64_t replyBytes = 0;  // body bytes handed to the sink, every hop together
  Bound passed = Bound::None;
  long replyStatus = 0;        // of the reply whose headers are arriving
  bool replyRedirects = false;  // that reply is a redirect with a target: its body is no data
  Validators replyValidators;   // that reply's ETag and Last-Modified
  bool replyEncoded = false;    // that reply names a content coding
  // The request's own header lines (conditional requests), alive while it runs.
  std::unique_ptr<curl_slist, CurlListDeleter> requestHeaders;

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
    // What a redirect says besides its target is for browsers, as libcurl's own
    // following ignores it.
    if (impl.replyRedirects) return size * count;
    impl.replyBytes += static_cast<int64_t>(size * count);
    return impl.Guard([&] { return impl.sink->Write(data, size * count); });
  }

  // libcurl asks this while the transfer waits as well as while bytes move: a non-zero
  // answer aborts the transfer.
  static int OnProgress(void* self, curl_off_t, curl_off_t wireReceived, curl_off_t, curl_off_t) {
    auto& impl = *static_cast<Impl*>(self);
    if (impl.sink != nullptr && !impl.callbackError) {
      impl.Guard([&] {
        if (!impl.replyRedirects) impl.sink->WireBytes(static_cast<int64_t>(wireReceived));
        impl.sink->Idle();
        return size_t{0};
      });
    }
    if (!impl.stopped && impl.stopRequested && impl.stopRequested()) impl.stopped = true;
    impl.CheckBounds();
    if (impl.callbackError) return 1;
    return impl.stopped || impl.passed != Bound::None ? 1 : 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    return impl.Guard([&]() -> size_t {
      const std::string_view line(data, size * count);
      impl.WatchReply(line);
      impl.sink->Header(line);
      return size * count;
    });
  }

  // Tells a redirect's body from data. Where a redirect leads is never read here: that
  // is libcurl's reading of the reply, asked once the reply is in (FollowRedirect).
  void WatchReply(std::string_view line) {
    if (StartsWithIgnoreCase(line, "HTTP/")) {
      const size_t space = line.find(' ');
      replyStatus = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      replyRedirects = false;
      replyValidators = {};
      replyEncoded = false;
    } else if (replyStatus >= 300 && replyStatus <= 399 && StartsWithIgnoreCase(line, "Location:")) {
      replyRedirects = true;
    } else if (StartsWithIgnoreCase(line, "ETag:")) {
      replyValidators.etag = UsableValidator(HeaderValue(line));
    } else if (StartsWithIgnoreCase(line, "Last-Modified:")) {
      replyValidators.lastModified = UsableValidator(HeaderValue(line));
    } else if (StartsWithIgnoreCase(line, "Content-Encoding:")) {
      const std::string coding = LowerCase(std::string(HeaderValue(line)));
      replyEncoded = !coding.empty() && coding != "identity";
    }
  }

  void CheckBounds() {
    if (passed != Bound::None) return;
    const Clock::duration elapsed = Clock::now() - started;
    if (bounds.total.count() > 0 && elapsed > bounds.total) {
      passed = Bound::Time;
    } else if (bounds.minimumRate > 0 && elapsed >= bounds.rateGrace &&
               static_cast<double>(replyBytes) <
                   static_cast<double>(bounds.minimumRate) * std::chrono::duration<double>(elapsed).count()) {
      passed = Bound::Rate;
    }
  }

  std::string BoundText() const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    if (passed == Bound::Time) {
      return "the transfer took longer than " + std::to_string(bounds.total.count()) + " seconds and was stopped";
    }
    return "the server sent " + std::to_string(replyBytes) + " bytes in " + std::to_string(seconds) +
           " seconds, slower than " + std::to_string(bounds.minimumRate) +
           " bytes a second; the transfer was stopped";
  }

  void Prepare(const std::string& address, ByteSink& target, const RequestBounds& requestBounds) {
    CURL* curl = handle.get();
    curl_easy_reset(curl);
    sink = &target;
    url = address;
    scheme = SchemeOf(address);
    post = false;
    bounds = requestBounds;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    // Less than one byte a second for stallSeconds: the server has stopped sending.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    // Redirects are followed here, one hop per perform, so that each target is judged
    // before it is asked for (FollowRedirect).
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // HTTPS trusts the authorities the system trusts, wherever it keeps them.
    if constexpr (platform::kAuthoritiesInSystemStore) {
      curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    errorText[0] = '\0';
    stopped = false;
    passed = Bound::None;
    replyBytes = 0;
  }

  // One hop: the request to `url` and its whole reply.
  CURLcode PerformHop() {
    replyStatus = 0;
    replyRedirects = false;
    replyValidators = {};
    replyEncoded = false;
    errorText[0] = '\0';
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    callbackError = nullptr;
    const CURLcode code = curl_easy_perform(handle.get());
    if (callbackError) {
      sink = nullptr;
      std::rethrow_exception(std::exchange(callbackError, nullptr));
    }
    return code;
  }

  // The reply that just arrived redirects to `location`, as libcurl read it: either the
  // next hop is set up and the result is empty, or the result says why it is refused.
  std::string FollowRedirect(const std::string& location, long followed) {
    std::optional<RedirectTarget> target = ResolveRedirect(url, location);
    if (!target) return "redirect refused, its address cannot be read: " + Shown(location);
    const bool fromHttps = IsScheme(scheme, "https");
    const bool toWeb = IsScheme(target->scheme, "http") || IsScheme(target->scheme, "https");
    if (!toWeb || (fromHttps && !IsScheme(target->scheme, "https"))) {
      return "redirect from " + LowerCase(scheme) + " to " + LowerCase(target->scheme) + " refused: " + Shown(target->url);
    }
    if (followed >= kMaxRedirects) {
      return std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)) + " (" + std::to_string(kMaxRedirects) +
             " redirects followed, the next to " + Shown(target->url) + ")";
    }
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (post && (status == 301 || status == 302 || status == 303)) {
      curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
      post = false;
    }
    // Once on https, libcurl itself refuses any other scheme for the rest of the chain.
    if (IsScheme(target->scheme, "https")) curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "https");
    url = std::move(target->url);
    scheme = std::move(target->scheme);
    return {};
  }

  TransferResult Perform() {
    started = Clock::now();
    TransferResult result;
    CURLcode code = CURLE_OK;
    for (long followed = 0;; ++followed) {
      code = PerformHop();
      char* next = nullptr;
      if (code != CURLE_OK || curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
          next == nullptr) {
        break;
      }
      result.error = FollowRedirect(next, followed);
      if (!result.error.empty()) {
        result.refusedRedirect = true;
        break;
      }
    }
    sink = nullptr;
    result.ok = code == CURLE_OK && !result.refusedRedirect;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus);
    result.untrustedCertificate = code == CURLE_PEER_FAILED_VERIFICATION;
    result.stopped = stopped;
    result.outOfTime = passed == Bound::Time;
    result.tooSlow = passed == Bound::Rate;
    result.validators = replyValidators;
    result.encoded = replyEncoded;
    if (requestHeaders) {
      curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, nullptr);
      requestHeaders.reset();
    }
    if (stopped) {
      result.ok = false;
      result.error.clear();
    } else if (passed != Bound::None) {
      result.ok = false;
      result.error = BoundText();
    } else if (!result.refusedRedirect && code != CURLE_OK && code != CURLE_WRITE_ERROR) {
      result.error = curl_easy_strerror(code);
      // Where the system said why (a refused or reset connection), that is the reason;
      // else libcurl's detail.
      long osError = 0;
      const bool socketFailure = code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
      if (socketFailure && curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
        result.error += ": " + platform::SocketErrorText(osError);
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

TransferResult Transfer::Get(const std::string& url, ByteSink& sink, const RequestBounds& bounds) {
  impl_->Prepare(url, sink, bounds);
  return impl_->Perform();
}

TransferResult Transfer::Get(const std::string& url, ByteSink& sink, const RequestBounds& bounds,
                             const GetOptions& options) {
  impl_->Prepare(url, sink, bounds);
  CURL* curl = impl_->handle.get();
  if (options.acceptEncoded) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_slist* lines = nullptr;
  auto add = [&lines](const std::string& line) {
    if (curl_slist* longer = curl_slist_append(lines, line.c_str())) lines = longer;
  };
  if (!options.ifChanged.etag.empty()) add("If-None-Match: " + options.ifChanged.etag);
  if (!options.ifChanged.lastModified.empty()) add("If-Modified-Since: " + options.ifChanged.lastModified);
  impl_->requestHeaders.reset(lines);
  if (lines != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
  return impl_->Perform();
}

TransferResult Transfer::GetFrom(const std::string& url, uint64_t rangeFrom, ByteSink& sink) {
  impl_->Prepare(url, sink, {});
  const std::string range = std::to_string(rangeFrom) + "-";
  curl_easy_setopt(impl_->handle.get(), CURLOPT_RANGE, range.c_str());
  return impl_->Perform();
}

TransferResult Transfer::GetRanges(const std::string& url, const std::string& ranges, ByteSink& sink,
                                  const RequestBounds& bounds) {
  impl_->Prepare(url, sink, bounds);
  curl_easy_setopt(impl_->handle.get(), CURLOPT_RANGE, ranges.c_str());
  return impl_->Perform();
}

TransferResult Transfer::Post(const std::string& url, const std::string& body, ByteSink& sink) {
  impl_->Prepare(url, sink, {});
  impl_->post = true;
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

bool DecodesGzip() { return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0; }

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
