#include "Units/fetch/RemovalDownload.h"

#include <string>

#include "Units/fetch/Transfer.h"
#include "Units/run/DownloadSettings.h"

namespace units {
namespace {

class BoundedText : public ByteSink {
 public:
  BoundedText(std::string& text, int64_t limit) : text_(text), limit_(limit) {}
  size_t Write(const char* data, size_t size) override {
    if (static_cast<int64_t>(text_.size() + size) > limit_) return 0;
    text_.append(data, size);
    return size;
  }

 private:
  std::string& text_;
  int64_t limit_;
};

}  // namespace

std::optional<RemovalRecord> BoundRemovalRecord(std::string_view text, std::string_view sha256) {
  if (!IsBoundRecord(text, sha256)) return std::nullopt;
  platform::Result<RemovalRecord> record = ParseRemovalRecord(text);
  if (!record) return std::nullopt;
  return record.release_value();
}

std::optional<RemovalRecord> DownloadRemovalRecord(const RunContext& run, Transfer& transfer,
                                                   std::string_view sha256, std::string* accepted) {
  std::string text;
  BoundedText sink(text, run.settings.listLimit);
  const GetOptions options{.ifChanged = {}, .acceptEncoded = true};
  const TransferResult result = transfer.Get(run.settings.address + kRemovalRecordName, sink, {}, options);
  if (!result.ok || result.httpStatus < 200 || result.httpStatus > 299) return std::nullopt;
  std::optional<RemovalRecord> record = BoundRemovalRecord(text, sha256);
  if (record && accepted != nullptr) *accepted = std::move(text);
  return record;
}

}  // namespace units
