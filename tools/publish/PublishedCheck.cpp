/*
 * Decides whether a compressed file from an earlier publish can be kept, by decoding it and
 * comparing the result with recorded digests. A whole file streams through a parallel decoder into
 * a consumer that hashes the output as it arrives. An indexed file is instead checked block by
 * block, with threads drawing block numbers from a shared counter. The index itself is matched by
 * digest and sizes before it is returned. Failures to open, read or decode come back as a plain
 * mismatch, without a reason.
 */
#include "tools/publish/PublishedCheck.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Units/bzip2/BlockDecoder.h"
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
    // bytes_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes taken, a piece of 10 passes and one of 11 is refused before it is hashed.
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

// Whether one indexed block, read from `file`, decodes to what the index records.
bool BlockMatches(const platform::FileHandle& file, const units::chunks::IndexBlock& block, int level,
                  units::bzip2::BlockWorkspace& workspace, std::vector<char>& out) {
  const units::chunks::BlockBytes range = units::chunks::BytesOf(block);
  std::vector<uint8_t> bits(range.end - range.first);
  auto got = file.ReadAt(bits.data(), bits.size(), range.first);
  if (!got || *got != bits.size()) return false;
  // Bit positions count from the start of the bytes just read. bitLength includes the 48-bit block
  // magic: with magicBit 5 and bitLength 1000, decoding starts at bit 53 and has to end exactly at
  // bit 1005.
  const uint64_t magic = range.magicBit;
  const uint64_t limit = magic + block.bitLength;
  units::bzip2::BlockDecoder decoder;
  if (decoder.Read(bits.data(), bits.size(), magic + 48, limit, level, workspace) != units::bzip2::BlockRead::Decoded ||
      decoder.endBit() != limit || decoder.storedCrc() != block.crc) {
    return false;
  }
  out.resize(size_t{block.length} + 1);  // one byte more shows a block that holds more
  size_t produced = 0;
  while (size_t n = decoder.Produce(out.data() + produced, out.size() - produced)) produced += n;
  // The byte count is compared before the digest, so output that filled the spare byte is already
  // a mismatch.
  return decoder.valid() && produced == block.length &&
         platform::Sha256Of(std::string_view(out.data(), produced)) == block.sha256;
}

}  // namespace

std::optional<units::chunks::ChunkIndex> ReadKeptIndex(const std::filesystem::path& index_file,
                                                       std::string_view listed_sha256, uint64_t compressed_size,
                                                       uint64_t file_size) {
  auto bytes = platform::ReadWholeFile(index_file.string(), units::chunks::kMaxChunkIndexSize);
  // The digest is compared before parsing, so only bytes that the list names reach the index
  // reader.
  if (!bytes || platform::Sha256Hex(platform::Sha256Of(*bytes)) != listed_sha256) return std::nullopt;
  auto index = units::chunks::ReadChunkIndex(
      std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!index || index->compressedSize != compressed_size || index->uncompressedSize != file_size) return std::nullopt;
  return std::move(*index);
}

bool BlocksMatchIndex(const std::filesystem::path& compressed, const units::chunks::ChunkIndex& index,
                      unsigned workers) {
  auto in = platform::FileHandle::Open(compressed, O_RDONLY);
  if (!in) return false;
  char header[4] = {};
  auto got = in->ReadAt(header, sizeof header, 0);
  // The fourth header byte is the level as a digit, so level 9 requires '9'.
  if (!got || *got != sizeof header || std::string_view(header, 3) != "BZh" || header[3] != '0' + index.level) {
    return false;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> matches{true};
  auto check = [&] {
    // Each thread has its own workspace and output buffer, reused from block to block; only the
    // counter, the flag, the open file and the index are shared.
    units::bzip2::BlockWorkspace workspace;
    std::vector<char> out;
    // The atomic increment hands each block to one thread. Once a block fails, the others finish
    // the one they hold and take no more.
    for (size_t i = next++; i < index.blocks.size() && matches; i = next++) {
      if (!BlockMatches(*in, index.blocks[i], index.level, workspace, out)) matches = false;
    }
  };
  std::vector<std::jthread> pool;
  // Eight workers for three blocks give three threads; zero workers, or an index without blocks,
  // still give one.
  const unsigned threads = std::clamp<unsigned>(workers, 1, static_cast<unsigned>(std::max<size_t>(index.blocks.size(), 1)));
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(check);
  // The result is final only after every thread has ended, so the join has to come before matches
  // is read.
  pool.clear();  // joins
  return matches;
}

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
  // An empty file ends with no stream counted and is refused here. Output shorter than expected
  // passes these checks and fails the comparison of lengths and digests below.
  if (!decoder.Finish() || !decoder.AtStreamStart() || consumer.Overran() || consumer.Streams() != 1) return false;
  return consumer.Digests() == expected;
}

bool ChangedSince(const struct stat& published, const std::optional<timespec>& list_written) {
  if (!list_written) return true;
  // The status-change time catches a file whose modification time was set back: with a list
  // written at 100, times of 90 and 105 still count as changed.
  return Later(published.st_mtim, *list_written) || Later(published.st_ctim, *list_written);
}

}  // namespace publish
