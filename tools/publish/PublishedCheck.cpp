#include "tools/publish/PublishedCheck.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "Units/bzip2/ParallelDecoder.h"
#include "platform/FileHandle.h"
#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"

namespace publish {

namespace {

constexpr size_t kReadBlock = 1 << 20;

// Digests what one stream decodes to; a second stream, or more output than expected,
// ends the decode.
class DigestingConsumer : public units::bzip2::DecodeConsumer {
 public:
  explicit DigestingConsumer(uint64_t limit) : limit_(limit) {}

  bool Output(const char* data, size_t size) override {
    if (size > limit_ - bytes_) {
      overrun_ = true;
      return false;
    }
    md5_.Update(data, size);
    sha256_.Update(data, size);
    bytes_ += size;
    return true;
  }
  Next StreamEnd(uint64_t) override {
    ++streams_;
    return Next::None;
  }

  bool Overran() const { return overrun_; }
  size_t Streams() const { return streams_; }
  ContentDigests Digests() {
    return {platform::Md5Hex(md5_.Final()), platform::Sha256Hex(sha256_.Final()), bytes_};
  }

 private:
  uint64_t limit_;
  uint64_t bytes_ = 0;
  bool overrun_ = false;
  size_t streams_ = 0;
  platform::Md5 md5_;
  platform::Sha256 sha256_;
};

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

bool DecodesTo(const std::filesystem::path& compressed, const ContentDigests& expected, unsigned workers) {
  auto in = platform::FileHandle::Open(compressed, O_RDONLY);
  if (!in) return false;
  DigestingConsumer consumer(expected.bytes);
  units::bzip2::ParallelDecoderOptions options;
  options.workers = workers;
  units::bzip2::ParallelDecoder decoder(consumer, options);
  std::vector<char> block(kReadBlock);
  for (;;) {
    auto got = in->Read(block.data(), block.size());
    if (!got) return false;
    if (*got == 0) break;
    if (!decoder.Write(block.data(), *got)) return false;
  }
  if (!decoder.Finish() || !decoder.AtStreamStart() || consumer.Overran() || consumer.Streams() != 1) return false;
  return consumer.Digests() == expected;
}

bool ChangedSince(const struct stat& published, const std::optional<timespec>& list_written) {
  if (!list_written) return true;
  return Later(published.st_mtim, *list_written) || Later(published.st_ctim, *list_written);
}

}  // namespace publish
