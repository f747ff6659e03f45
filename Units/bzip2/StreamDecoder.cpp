/*
 * Walks the input with one absolute bit position, because blocks and markers need not start on
 * byte boundaries. Each stream's header is checked, then its blocks are read, output and folded
 * into a combined CRC until the end marker confirms that CRC. Input that runs out midway is not a
 * failure: the outcome returns with atStreamStart false and failure unset.
 */
#include "Units/bzip2/StreamDecoder.h"

#include <bzlib.h>

#include <memory>

#include "Units/bzip2/BlockDecoder.h"
#include "Units/bzip2/Crc.h"

namespace units::bzip2 {
namespace {

constexpr uint8_t kBlockMagicBytes[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr uint8_t kEndMagicBytes[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
constexpr size_t kPiece = 64 * 1024;

// Reads whole bytes at any bit offset, as libbzip2 reads its markers.
class Bits {
 public:
  explicit Bits(std::string_view input) : data_(reinterpret_cast<const uint8_t*>(input.data())), size_(input.size()) {}
  bool Has(uint64_t bit, unsigned count) const { return bit + count <= size_ * 8; }
  uint32_t Get(uint64_t bit, unsigned count) const {  // 1..32 bits, all present
    uint32_t value = 0;
    // Bits count from the top of each byte: bit 10 is in byte 1 and is shifted down by 7 - 2 = 5.
    for (unsigned i = 0; i < count; ++i, ++bit) value = value << 1 | ((data_[bit >> 3] >> (7 - (bit & 7))) & 1);
    return value;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Rounds up, so a partly read byte counts as consumed: 33 bits make 5 bytes.
uint64_t BytesFor(uint64_t bits) { return (bits + 7) / 8; }

}  // namespace

StreamsOutcome DecodeStreams(std::string_view input, size_t maxStreams, const OutputSink& output) {
  StreamsOutcome outcome;
  Bits bits(input);
  BlockWorkspace workspace;
  BlockDecoder block;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  auto fail = [&](int code, uint64_t consumed) {
    outcome.failure = code;
    outcome.consumed = consumed;
    outcome.atStreamStart = false;
    return outcome;
  };
  auto cut = [&] {
    outcome.atStreamStart = false;
    return outcome;
  };

  uint64_t streamStart = 0;
  while (streamStart < input.size()) {
    // Checked before the header, so the first byte beyond the last allowed stream is the one
    // reported as consumed, whatever its value.
    if (outcome.streamEnds.size() >= maxStreams) return fail(BZ_PARAM_ERROR, streamStart + 1);
    // "BZh" and the block size, checked byte by byte.
    for (uint64_t k = 0; k < 4; ++k) {
      if (streamStart + k >= input.size()) return cut();
      const uint8_t byte = bits.data()[streamStart + k];
      const bool ok = k < 3 ? byte == "BZh"[k] : byte >= '1' && byte <= '9';
      if (!ok) return fail(BZ_DATA_ERROR_MAGIC, streamStart + k + 1);
    }
    const int level = bits.data()[streamStart + 3] - '0';
    uint64_t bit = (streamStart + 4) * 8;
    uint32_t combined = 0;
    for (;;) {
      // A block magic or the end marker, a byte at a time: its first byte tells which.
      if (!bits.Has(bit, 8)) return cut();
      // Any first byte other than 0x17 is compared with the block magic, so a wrong one fails at k
      // = 0 with just that byte counted.
      const bool isEnd = bits.Get(bit, 8) == kEndMagicBytes[0];
      const uint8_t* magic = isEnd ? kEndMagicBytes : kBlockMagicBytes;
      for (int k = 0; k < 6; ++k, bit += 8) {
        if (!bits.Has(bit, 8)) return cut();
        if (bits.Get(bit, 8) != magic[k]) return fail(BZ_DATA_ERROR, BytesFor(bit + 8));
      }
      if (isEnd) {
        if (!bits.Has(bit, 32)) return cut();
        const uint32_t stored = bits.Get(bit, 32);
        bit += 32;
        // A stream without blocks still has combined at 0, so its stored CRC must be 0 as well.
        if (stored != combined) return fail(BZ_DATA_ERROR, BytesFor(bit));
        break;
      }
      const BlockRead read = block.Read(bits.data(), bits.size(), bit, bits.size() * 8, level, workspace);
      if (read == BlockRead::NeedInput) return cut();
      if (read == BlockRead::DataError) return fail(BZ_DATA_ERROR, BytesFor(block.failBit()));
      // Output goes out before valid() is consulted, so the sink also receives the bytes of a
      // block whose CRC then proves wrong.
      while (size_t produced = block.Produce(piece.get(), kPiece)) {
        if (!output(piece.get(), produced)) return outcome;
      }
      bit = block.endBit();
      if (!block.valid()) return fail(BZ_DATA_ERROR, BytesFor(bit));
      combined = CombineCrc(combined, block.crc());
    }
    // The end marker can finish inside a byte. Rounding up skips the padding bits, since the next
    // stream starts on a whole byte.
    streamStart = BytesFor(bit);
    outcome.streamEnds.push_back(streamStart);
  }
  return outcome;
}

}  // namespace units::bzip2
