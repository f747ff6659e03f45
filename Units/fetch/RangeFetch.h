// Parts of one static file fetched with HTTP range requests: several ranges in one
// request where the server allows it, each answer read strictly. The answer must be a
// 206 whose ranges (one in Content-Range, or the parts of multipart/byteranges) lie
// within the file's known length and cover every range asked; anything else (a server
// or cache that ignores ranges and sends the whole file with 200, another status,
// another length, a range that misses what was asked, a malformed multipart body) is
// refused at once and the caller fetches the whole file instead. What a request may
// bring is bounded by what it asked, so a server cannot make the launcher hold more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Units/fetch/Transfer.h"
#include "platform/Status.h"

namespace units {

// Bytes [first, end) of a file.
struct ByteSpan {
  uint64_t first = 0;
  uint64_t end = 0;
  uint64_t Size() const { return end - first; }
  bool operator==(const ByteSpan&) const = default;
};

// A range more in a request costs a part header (about 100 bytes) and one of the
// request's kMaxRangesPerRequest places; a request more costs a round trip, which is
// worth about kRoundTripBytes on a common line (100 ms at 20 Mbit/s). Two ranges whose
// gap is below a range's share of a round trip are cheaper as one.
inline constexpr size_t kMaxRangesPerRequest = 64;
inline constexpr uint64_t kRoundTripBytes = 256 * 1024;
inline constexpr uint64_t kMergeGap = kRoundTripBytes / kMaxRangesPerRequest;
// The bytes one request asks for at most: what the launcher holds at once.
inline constexpr uint64_t kMaxRequestBytes = 16 << 20;

// The spans in order, those that overlap or touch joined, and those at most `gap` bytes
// apart joined with the bytes between them. Empty spans are dropped.
std::vector<ByteSpan> MergeSpans(std::vector<ByteSpan> spans, uint64_t gap = kMergeGap);

// The Range header's value for `spans`: "0-99,200-299" (last byte included).
std::string RangeHeaderValue(const std::vector<ByteSpan>& spans);

// Why a range request brought nothing usable.
enum class RangeFailure {
  NotHonoured,  // the server answered, but not with the ranges asked: fetch the whole file
  Transfer,     // the transfer failed (network, a bound, a redirect refused)
  Stopped,      // the run is to stop
};

struct RangeError {
  RangeFailure why = RangeFailure::NotHonoured;
  std::string detail;  // what did not fit, for a developer reading a trace
};

// The bytes of each span of `spans` (non-empty, in order, not touching, at most
// kMaxRangesPerRequest of them and kMaxRequestBytes together, each within
// `fileLength`), from the file at `url`, whose whole length must be `fileLength`.
// The result holds one string per span, in the same order. `arriving`, when given, is
// told the answer's body bytes so far as they come.
using RangeProgress = std::function<void(uint64_t received)>;
platform::Result<std::vector<std::string>, RangeError> FetchSpans(Transfer& transfer, const std::string& url,
                                                                   const std::vector<ByteSpan>& spans,
                                                                   uint64_t fileLength,
                                                                   const RangeProgress& arriving = {});

// The parts of a 206 answer, as FetchSpans reads it; exposed for tests and fuzzing.
// `contentRange` is the single range's Content-Range value (empty for multipart),
// `contentType` the Content-Type value, `body` the whole body. Fails with NotHonoured
// unless every span lies inside one part and each part's length is as it says.
platform::Result<std::vector<std::string>, RangeError> SpansFromAnswer(std::string_view contentType,
                                                                        std::string_view contentRange,
                                                                        std::string_view body,
                                                                        const std::vector<ByteSpan>& spans,
                                                                        uint64_t fileLength);

}  // namespace units
