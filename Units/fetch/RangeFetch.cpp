#include "Units/fetch/RangeFetch.h"
#include "Units/fetch/HeaderLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

namespace units {
namespace {

// Room in an answer for what is not the ranges' bytes: the part headers of a multipart
// body (about 100 bytes each) and its boundaries.
constexpr uint64_t kPartOverhead = 512;
constexpr uint64_t kAnswerOverhead = 4096;
// A part's own header lines end within this many bytes.
constexpr size_t kPartHeaderLimit = 4096;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of a header line "Name: value" when it is that header; nothing otherwise.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || !StartsWithIgnoreCase(line, name) || line[name.size()] != ':') return std::nullopt;
  return Trimmed(line.substr(name.size() + 1));
}

bool ReadNumber(std::string_view& text, uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

struct Part {
  ByteSpan span;
  std::string_view bytes;
};

// "bytes FIRST-LAST/LENGTH" with LENGTH the file's: the span it names.
std::optional<ByteSpan> ParseContentRange(std::string_view value, uint64_t fileLength) {
  value = Trimmed(value);
  if (!StartsWithIgnoreCase(value, "bytes ")) return std::nullopt;
  value = Trimmed(value.substr(6));
  uint64_t first = 0, last = 0, length = 0;
  if (!ReadNumber(value, first) || value.empty() || value.front() != '-') return std::nullopt;
  value.remove_prefix(1);
  if (!ReadNumber(value, last) || value.empty() || value.front() != '/') return std::nullopt;
  value.remove_prefix(1);
  if (!ReadNumber(value, length) || !value.empty()) return std::nullopt;
  if (length != fileLength || first > last || last >= fileLength) return std::nullopt;
  return ByteSpan{first, last + 1};
}

// The boundary parameter of a multipart/byteranges content type.
std::optional<std::string> BoundaryOf(std::string_view contentType) {
  contentType = Trimmed(contentType);
  if (!StartsWithIgnoreCase(contentType, "multipart/byteranges")) return std::nullopt;
  for (size_t at = contentType.find(';'); at != std::string_view::npos; at = contentType.find(';', at + 1)) {
    std::string_view parameter = Trimmed(contentType.substr(at + 1));
    parameter = parameter.substr(0, parameter.find(';'));
    if (!StartsWithIgnoreCase(parameter, "boundary=")) continue;
    std::string_view value = Trimmed(parameter.substr(9));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A boundary has 1 to 70 characters (RFC 2046).
    if (value.empty() || value.size() > 70) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

RangeError NotHonoured(std::string detail) { return RangeError{RangeFailure::NotHonoured, std::move(detail)}; }

// The parts of a multipart/byteranges body: delimiter lines "--BOUNDARY", each part's
// header lines with its Content-Range, a blank line and exactly the bytes it names,
// then the close delimiter "--BOUNDARY--".
platform::Result<std::vector<Part>, RangeError> ParseMultipart(std::string_view body, const std::string& boundary,
                                                               uint64_t fileLength) {
  const std::string delimiter = "--" + boundary;
  // A preamble may come first; the first delimiter starts the body or a line.
  size_t at = body.compare(0, delimiter.size(), delimiter) == 0 ? 0 : body.find("\r\n" + delimiter);
  if (at == std::string_view::npos) return NotHonoured("no multipart delimiter");
  if (at != 0 || body.compare(0, delimiter.size(), delimiter) != 0) at += 2;
  std::vector<Part> parts;
  for (;;) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) return parts;  // the close delimiter; an epilogue may follow
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.compare(at, 2, "\r\n") != 0) return NotHonoured("malformed multipart delimiter");
    at += 2;
    const size_t headersEnd = body.find("\r\n\r\n", at > 2 ? at - 2 : 0);
    if (headersEnd == std::string_view::npos || headersEnd + 2 - at > kPartHeaderLimit) {
      return NotHonoured("a part's headers do not end");
    }
    std::optional<ByteSpan> span;
    for (size_t line = at; line < headersEnd + 2;) {
      const size_t lineEnd = body.find("\r\n", line);
      if (std::optional<std::string_view> value = HeaderValue(body.substr(line, lineEnd - line), "Content-Range")) {
        if (span) return NotHonoured("a part with two Content-Range headers");
        span = ParseContentRange(*value, fileLength);
        if (!span) return NotHonoured("a part's Content-Range does not fit the file");
      }
      line = lineEnd + 2;
    }
    if (!span) return NotHonoured("a part without Content-Range");
    at = headersEnd + 4;
    if (body.size() - at < span->Size()) return NotHonoured("a part shorter than its range");
    parts.push_back({*span, body.substr(at, span->Size())});
    if (parts.size() > kMaxRangesPerRequest) return NotHonoured("more parts than ranges asked");
    at += span->Size();
    if (body.compare(at, 2 + delimiter.size(), "\r\n" + delimiter) != 0) {
      return NotHonoured("a part longer than its range");
    }
    at += 2;
  }
}

// Collects one range answer: its status and headers, and a body bounded by what was asked.
class RangeSink final : public ByteSink {
 public:
  RangeSink(uint64_t bodyLimit, const RangeProgress& arriving) : bodyLimit_(bodyLimit), arriving_(arriving) {}

  void Header(std::string_view line) override {
    if (StartsWithIgnoreCase(line, "HTTP/")) {
      // A new reply (after a redirect, or a 100 Continue): nothing of the last counts.
      const size_t space = line.find(' ');
      status_ = 0;
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        uint64_t value = 0;
        if (ReadNumber(code, value)) status_ = static_cast<long>(value);
      }
      contentRange_.clear();
      contentType_.clear();
      body_.clear();
    } else if (std::optional<std::string_view> range = HeaderValue(Trimmed(line), "Content-Range")) {
      contentRange_ = *range;
    } else if (std::optional<std::string_view> type = HeaderValue(Trimmed(line), "Content-Type")) {
      contentType_ = *type;
    }
  }

  size_t Write(const char* data, size_t size) override {
    // A whole file where ranges were asked: the caller fetches it as usual instead.
    if (status_ != 206) {
      refused_ = "the server answered " + std::to_string(status_) + " instead of 206";
      return 0;
    }
    if (body_.size() + size > bodyLimit_) {
      refused_ = "the answer is longer than the ranges asked";
      return 0;
    }
    body_.append(data, size);
    if (arriving_) arriving_(body_.size());
    return size;
  }

  long Status() const { return status_; }
  const std::string& Refused() const { return refused_; }
  const std::string& ContentRange() const { return contentRange_; }
  const std::string& ContentType() const { return contentType_; }
  const std::string& Body() const { return body_; }

 private:
  uint64_t bodyLimit_;
  const RangeProgress& arriving_;
  long status_ = 0;
  std::string refused_;
  std::string contentRange_;
  std::string contentType_;
  std::string body_;
};

}  // namespace

std::vector<ByteSpan> MergeSpans(std::vector<ByteSpan> spans, uint64_t gap) {
  std::erase_if(spans, [](const ByteSpan& span) { return span.end <= span.first; });
  std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.first < b.first; });
  std::vector<ByteSpan> merged;
  for (const ByteSpan& span : spans) {
    if (!merged.empty() && span.first <= merged.back().end + gap) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::string RangeHeaderValue(const std::vector<ByteSpan>& spans) {
  std::string value;
  for (const ByteSpan& span : spans) {
    if (!value.empty()) value += ',';
    value += std::to_string(span.first) + "-" + std::to_string(span.end - 1);
  }
  return value;
}

platform::Result<std::vector<std::string>, RangeError> SpansFromAnswer(std::string_view contentType,
                                                                        std::string_view contentRange,
                                                                        std::string_view body,
                                                                        const std::vector<ByteSpan>& spans,
                                                                        uint64_t fileLength) {
  std::vector<Part> parts;
  if (std::optional<std::string> boundary = BoundaryOf(contentType)) {
    if (!contentRange.empty()) return NotHonoured("a multipart answer with a Content-Range of its own");
    parts = TRY(ParseMultipart(body, *boundary, fileLength));
  } else {
    const std::optional<ByteSpan> span = ParseContentRange(contentRange, fileLength);
    if (!span) return NotHonoured("the Content-Range does not fit the file: " + std::string(contentRange.substr(0, 100)));
    if (body.size() != span->Size()) return NotHonoured("the body is not as long as its Content-Range");
    parts.push_back({*span, body});
  }
  std::vector<std::string> found;
  found.reserve(spans.size());
  for (const ByteSpan& span : spans) {
    const auto holder = std::find_if(parts.begin(), parts.end(), [&](const Part& part) {
      return part.span.first <= span.first && span.end <= part.span.end;
    });
    if (holder == parts.end()) return NotHonoured("a range asked for is missing from the answer");
    found.emplace_back(holder->bytes.substr(span.first - holder->span.first, span.Size()));
  }
  return found;
}

platform::Result<std::vector<std::string>, RangeError> FetchSpans(Transfer& transfer, const std::string& url,
                                                                   const std::vector<ByteSpan>& spans,
                                                                   uint64_t fileLength,
                                                                   const RangeProgress& arriving) {
  uint64_t asked = 0;
  for (const ByteSpan& span : spans) asked += span.Size();
  // A server that merges the ranges into one sends the bytes between them too: taken
  // while that stays within what one request may bring.
  const uint64_t hull = spans.empty() ? 0 : spans.back().end - spans.front().first;
  const uint64_t bodyLimit =
      std::max(asked + spans.size() * kPartOverhead + kAnswerOverhead, std::min(hull, kMaxRequestBytes));
  RangeSink sink(bodyLimit, arriving);
  // Bounded as the list is: no request may hold the run for ever, however slowly its
  // bytes come; a request brings at most kMaxRequestBytes.
  RequestBounds bounds;
  bounds.total = std::chrono::seconds(3600);
  bounds.minimumRate = 1000;
  bounds.rateGrace = std::chrono::seconds(60);
  const TransferResult result = transfer.GetRanges(url, RangeHeaderValue(spans), sink, bounds);
  if (result.stopped) return RangeError{RangeFailure::Stopped, {}};
  if (!sink.Refused().empty()) return NotHonoured(sink.Refused());
  if (!result.ok) return RangeError{RangeFailure::Transfer, FailureReason(result)};
  if (sink.Status() != 206) return NotHonoured("the server answered " + std::to_string(sink.Status()) + " instead of 206");
  return SpansFromAnswer(sink.ContentType(), sink.ContentRange(), sink.Body(), spans, fileLength);
}

}  // namespace units
