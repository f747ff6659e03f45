#include "Units/fetch/ListDownload.h"
#include "Units/fetch/HeaderLine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Units/run/DownloadSettings.h"
#include "Units/run/Messages.h"
#include "Units/run/RunDisplay.h"
#include "Units/trust/Signature.h"
#include "Units/fetch/Transfer.h"
#include "platform/Clock.h"

namespace units {
namespace {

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

// Whether a Content-Encoding line names a coding: its value, blanks and line end aside,
// is something other than "identity".
bool NamesCoding(std::string_view line) {
  std::string value;
  for (char c : line.substr(line.find(':') + 1)) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isspace(byte)) value += static_cast<char>(std::tolower(byte));
  }
  return !value.empty() && value != "identity";
}

// Shows the list's arrival. A compressed reply's Content-Length counts the bytes on the
// wire, not the decoded ones: the bars and the size text then follow the wire bytes, so
// that they run up to the announced length; the bound stays on the decoded bytes.
class ListSink : public ByteSink {
 public:
  ListSink(RunDisplay& display, std::string& list, int64_t limit) : display_(display), list_(list), limit_(limit) {
    frequency_ = platform::QueryPerformanceFrequency();
    start_ = platform::QueryPerformanceCounter();
  }

  bool TooLarge() const { return tooLarge_; }

  void Header(std::string_view line) override {
    if (StartsWithIgnoreCase(line, "HTTP/")) encoded_ = false;
    if (StartsWithIgnoreCase(line, "Content-Encoding:")) encoded_ = NamesCoding(line);
    if (line.find("Content-Length:") == std::string_view::npos) return;
    // A value that is not a number leaves the bars as they are.
    std::optional<int64_t> length = ContentLength(line);
    if (!length) return;
    display_.report.SetFilePosition(0).SetFileMax(*length).SetTotalPosition(0).SetTotalMax(*length);
    display_.Apply();
  }

  size_t Write(const char* data, size_t size) override {
    if (static_cast<int64_t>(list_.size()) + static_cast<int64_t>(size) > limit_) {
      tooLarge_ = true;
      return 0;
    }
    list_.append(data, size);
    if (!encoded_) Show(static_cast<int64_t>(list_.size()));
    return size;
  }

  void WireBytes(int64_t received) override {
    if (encoded_ && received != shownWire_) {
      shownWire_ = received;
      Show(received);
    }
  }

 private:
  void Show(int64_t received) {
    display_.report.SetFilePosition(received)
        .SetTotalPosition(received)
        .SetSizeText(ListSizeText(received, display_.TotalMax()));
    // An average over the whole transfer. Before any measurable time has passed there is
    // no speed to show, so the text stays as it was.
    int64_t elapsed = platform::QueryPerformanceCounter() - start_;
    if (elapsed > 0) {
      double seconds = static_cast<double>(elapsed) / static_cast<double>(frequency_);
      display_.report.SetSpeedText(SpeedText(static_cast<double>(received) / seconds));
    }
    display_.Apply();
  }

  RunDisplay& display_;
  std::string& list_;
  int64_t limit_;
  int64_t frequency_ = 0;
  int64_t start_ = 0;
  bool tooLarge_ = false;
  bool encoded_ = false;   // the reply names a content coding
  int64_t shownWire_ = 0;  // the wire bytes last shown
};

RunError ListFailure(std::string text) {
  return RunError::Box(Notice{std::move(text), messages::kUnableToDownload, platform::MbIcon::Error});
}

// A failed transfer of `name`, with what libcurl said; an untrusted certificate says so
// in plain words first.
RunError FailedTransfer(const std::string& name, const TransferResult& result) {
  if (result.untrustedCertificate) {
    return ListFailure(name + ": the server's certificate is not trusted by this system. " + result.error);
  }
  return ListFailure(name + ": " + FailureReason(result));
}

// Keeps a small reply whole, one byte past its bound at most: that byte tells the reader
// that the reply is too large, and the transfer ends with it.
class BoundedSink : public ByteSink {
 public:
  BoundedSink(std::string& out, size_t limit) : out_(out), limit_(limit) {}
  size_t Write(const char* data, size_t size) override {
    const size_t room = limit_ + 1 - std::min(out_.size(), limit_ + 1);
    out_.append(data, std::min(size, room));
    return Overflowed() ? 0 : size;
  }
  bool Overflowed() const { return out_.size() > limit_; }

 private:
  std::string& out_;
  size_t limit_;
};

constexpr long kNotModified = 304;

}  // namespace

RunResult<std::string> DownloadList(const RunContext& run, Transfer& transfer) {
  return std::move(TRY(DownloadListIfChanged(run, transfer, {})).text);
}

RunResult<ListReply> DownloadListIfChanged(const RunContext& run, Transfer& transfer, const Validators& kept) {
  ListReply reply;
  run.display.report.SetSpeedText("");
  run.display.Apply();
  ListSink sink(run.display, reply.text, run.settings.listLimit);
  const TransferLimits& limits = run.settings.limits;
  const RequestBounds bounds{limits.listTimeLimit, limits.listMinimumRate, limits.listRateGrace};
  const GetOptions options{.ifChanged = kept, .acceptEncoded = true};
  TransferResult result = transfer.Get(run.settings.address + "files.xml", sink, bounds, options);
  if (sink.TooLarge()) {
    return ListFailure("files.xml is larger than " + std::to_string(run.settings.listLimit >> 20) + " MiB.");
  }
  if (!result.ok) return FailedTransfer("files.xml", result);
  if (result.httpStatus == kNotModified && !kept.Empty()) {
    reply.text.clear();
    reply.notModified = true;
    return reply;
  }
  if (result.httpStatus != 0 && (result.httpStatus < 200 || result.httpStatus > 299)) {
    return ListFailure("files.xml: HTTP status " + std::to_string(result.httpStatus));
  }
  reply.validators = result.validators;
  return reply;
}

RunResult<SignatureReply> DownloadSignature(const RunContext& run, Transfer& transfer, const Validators& kept) {
  SignatureReply reply;
  BoundedSink sink(reply.text, kMaxSignatureFileSize);
  RequestBounds bounds;
  bounds.total = run.settings.limits.signatureTimeLimit;
  const GetOptions options{.ifChanged = kept, .acceptEncoded = false};
  TransferResult result = transfer.Get(run.settings.address + "files.xml.minisig", sink, bounds, options);
  // A reply too large to be a signature was stopped by the sink, and the reader says what
  // it is; a transfer that failed for any other reason failed.
  const bool stoppedAsTooLarge = sink.Overflowed() && result.error.empty() && !result.stopped;
  if (!result.ok && !stoppedAsTooLarge) return FailedTransfer("files.xml.minisig", result);
  reply.httpStatus = result.httpStatus;
  if (result.ok && result.httpStatus == kNotModified && !kept.Empty()) {
    reply.text.clear();
    reply.notModified = true;
  } else {
    reply.validators = result.validators;
  }
  return reply;
}

}  // namespace units
