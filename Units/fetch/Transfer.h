// One HTTP transfer at a time through an owned libcurl handle. libcurl's header stays in
// Transfer.cpp: a transfer is a request, a sink that takes the reply's bytes, and the
// bounds every transfer keeps (connect timeout, a stall limit, the redirect rules).
//
// Redirects are followed, so that a site moved to https or to another host still reaches
// the launchers already stamped with its old address: at most kMaxRedirects hops, to
// http and https addresses only, never from https down to http; a POST stays a POST after
// a 307 or 308 and becomes a GET after a 301, 302 or 303, as libcurl has it. Each hop's
// target is the address libcurl itself reads from the reply (CURLINFO_REDIRECT_URL), so
// the rules judge exactly what would be fetched. Certificates are checked against the
// system's trust store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Units/run/TransferLimits.h"

namespace units {

// Where a reply's bytes go. Write returns the number of bytes taken; fewer than given
// stops the transfer, and the sink keeps what went wrong for its owner to ask. Sinks
// throw nothing of their own; should the standard library throw inside one (out of
// memory), the transfer stops and Get/Post raise it again once libcurl has returned
// (libcurl is C code: nothing may unwind through it).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual size_t Write(const char* data, size_t size) = 0;
  // One header line of the reply, line end included.
  virtual void Header(std::string_view /*line*/) {}
  // Called now and then while the transfer runs, also while no bytes arrive: a sink may
  // finish work it holds.
  virtual void Idle() {}
  // The reply body's bytes received so far as they came over the wire, before any
  // content decoding (a compressed reply hands Write more bytes than this).
  virtual void WireBytes(int64_t /*received*/) {}
};

// What a server said of a reply so that it can later be asked for only if it changed:
// its entity tag and its modification time, as sent (printable ASCII, bounded).
struct Validators {
  std::string etag;          // ETag, strong or weak ("W/...")
  std::string lastModified;  // Last-Modified, an HTTP date
  bool Empty() const { return etag.empty() && lastModified.empty(); }
  bool operator==(const Validators&) const = default;
};

// The longest validator kept; a longer one is taken as none.
inline constexpr size_t kMaxValidatorLength = 512;

// What a GET asks for besides its address.
struct GetOptions {
  // Not empty: the reply only if it differs from the one these validators describe
  // (If-None-Match, If-Modified-Since); an unchanged one is a 304 without a body.
  Validators ifChanged;
  // A compressed reply is welcome (every coding libcurl decodes). The sink sees the
  // decoded bytes, so every bound of the sink and of the request counts those.
  bool acceptEncoded = false;
};

inline constexpr long kMaxRedirects = 5;

// Bounds of one request as a whole, every redirect included; zero turns each off.
struct RequestBounds {
  std::chrono::seconds total{0};
  // Once `rateGrace` has passed since the request began, the reply's bytes must have come
  // at `minimumRate` bytes a second on average at least.
  int64_t minimumRate = 0;
  std::chrono::seconds rateGrace{0};
};

struct TransferResult {
  bool ok = false;      // the reply arrived whole and the sink took every byte
  long httpStatus = 0;  // the reply's status code, 0 when none arrived
  // Why a failed transfer failed, for the user: libcurl's description and its detail;
  // empty when it succeeded or a sink stopped it.
  std::string error;
  bool untrustedCertificate = false;  // the server's certificate did not verify
  bool refusedRedirect = false;       // a redirect broke the rules above
  bool stopped = false;               // the owner asked it to stop
  bool outOfTime = false;             // RequestBounds::total passed before the reply was whole
  bool tooSlow = false;               // the reply came slower than RequestBounds::minimumRate
  Validators validators;              // of the reply that answered, redirects aside
  bool encoded = false;               // that reply came with a content coding (gzip, ...)
};

// Why a failed transfer failed, for the user: libcurl's reason ("Couldn't connect to
// server: Connection refused"), else the HTTP status of a reply that said it failed
// ("HTTP status 404"); empty when neither tells (a sink stopped the transfer and its
// owner says why).
std::string FailureReason(const TransferResult& result);

// libcurl's process-wide state, held while any run exists.
class CurlLibrary {
 public:
  CurlLibrary();
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
};

// Asked while a transfer waits or moves bytes (at least about once a second): true stops
// it at once, and Get/Post return a failed result with `stopped` set.
using StopRequested = std::function<bool()>;

class Transfer {
 public:
  // Nothing when libcurl cannot make a handle. `stopRequested` may be empty: the
  // transfer then runs until it ends by itself.
  static std::unique_ptr<Transfer> Create(const TransferLimits& limits, StopRequested stopRequested = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  TransferResult Get(const std::string& url, ByteSink& sink, const RequestBounds& bounds = {});
  TransferResult Get(const std::string& url, ByteSink& sink, const RequestBounds& bounds, const GetOptions& options);
  // The same, asking only for the bytes from `rangeFrom` on ("Range: bytes=N-"). The
  // server may answer with all of them (200) or a range (206): the sink reads the
  // headers to tell.
  TransferResult GetFrom(const std::string& url, uint64_t rangeFrom, ByteSink& sink);
  // The same, asking for the byte ranges `ranges` names ("Range: bytes=" + ranges, as
  // "0-99,200-299"). The server may answer with one range, several (multipart), or all
  // of the bytes (200): the sink reads the headers to tell.
  TransferResult GetRanges(const std::string& url, const std::string& ranges, ByteSink& sink,
                           const RequestBounds& bounds = {});
  // A form post with the given body (already encoded).
  TransferResult Post(const std::string& url, const std::string& body, ByteSink& sink);

 private:
  struct Impl;
  explicit Transfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether libcurl here decodes gzip (it was built with zlib). Without it a GET that
// welcomes compressed replies asks for none, and one that comes compressed all the same
// fails as a transfer.
bool DecodesGzip();

// Percent-encodes bytes: everything but letters, digits and "-._~" becomes %XX.
std::string PercentEncode(std::string_view bytes);

// "%.0f B/s" below 1000, "%.0f KB/s" below 1,000,000, else (NaN too) "%.1f MB/s";
// decimal units.
std::string SpeedText(double bytes_per_second);

// The update list's size text: "%.1lf MB of %.1f MB" with both byte counts in MB.
std::string ListSizeText(int64_t received, int64_t expected);

}  // namespace units
