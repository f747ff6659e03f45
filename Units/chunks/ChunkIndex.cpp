/*
 * Turns a chunk index into its byte form and back, with both directions held to the same rules.
 * Writing checks the whole index before the first byte is appended. Reading settles size, magic,
 * version, level and block count first, so that the fields can then be taken without a bounds
 * check for each, and runs the full check once everything is filled in. That check walks the
 * blocks with a running byte offset and bit position, so each block is judged against the sum of
 * those before it.
 */
#include "Units/chunks/ChunkIndex.h"

#include <cstring>

#include "platform/Endian.h"

namespace units::chunks {
namespace {

// There is no terminating zero, so sizeof gives exactly the 8 bytes that are written and compared.
constexpr char kMagic[8] = {'B', 'Z', '2', 'C', 'H', 'I', 'D', 'X'};
// The stream header "BZh" and the level digit come before the first block; the end-of-stream
// magic and the combined CRC after the last.
constexpr uint64_t kStreamHeaderBits = 32;
constexpr uint64_t kStreamTrailerBits = 48 + 32;
// A block holds at least its magic and its CRC.
constexpr uint64_t kMinBlockBits = 48 + 32;
// Sizes beyond this would overflow the bit counts; no real file comes near.
constexpr uint64_t kMaxCompressedSize = uint64_t{1} << 56;

platform::Error Fault(const std::string& what) { return platform::Error{"chunk index: " + what}; }

// Needs compressedSize bounded beforehand, as CheckChunkIndex does, or the multiplication by 8
// could overflow.
platform::Status CheckBlocks(const ChunkIndex& index) {
  uint64_t offset = 0;
  uint64_t bit = kStreamHeaderBits;
  const uint64_t compressedBits = index.compressedSize * 8;
  for (size_t i = 0; i < index.blocks.size(); ++i) {
    const IndexBlock& block = index.blocks[i];
    const std::string which = "block " + std::to_string(i) + " ";
    if (block.offset != offset) return Fault(which + "does not start where the one before ends");
    if (block.length == 0 || block.length > index.chunking.maxLength) return Fault(which + "length out of range");
    const bool last = i + 1 == index.blocks.size();
    // Only the last block may be shorter than the minimum, since the file can end anywhere.
    if (!last && block.length < index.chunking.minLength) return Fault(which + "shorter than the minimum");
    // Compared with what remains rather than by adding up: offset never exceeds uncompressedSize
    // here, so the subtraction cannot wrap.
    if (block.length > index.uncompressedSize - offset) return Fault(which + "ends past the file");
    if (block.bitOffset != bit) return Fault(which + "bits do not follow the ones before");
    if (block.bitLength < kMinBlockBits || block.bitLength > compressedBits - bit) {
      return Fault(which + "bit length out of range");
    }
    offset += block.length;
    bit += block.bitLength;
  }
  if (offset != index.uncompressedSize) return Fault("blocks do not cover the file");
  // Fewer than 8 bits may be left over, as the stream is padded only to a whole byte. Blocks
  // ending at bit 1001 put the trailer's end at 1081, so the file must have 136 bytes, 7 bits of
  // them padding. With no blocks at all the file is 14 bytes: 32 + 80 bits.
  if (compressedBits < bit + kStreamTrailerBits || compressedBits - (bit + kStreamTrailerBits) >= 8) {
    return Fault("blocks do not end where the stream's trailer begins");
  }
  return {};
}

// Reads fixed-width little-endian fields in turn; the caller has checked the length.
class FieldReader {
 public:
  explicit FieldReader(const uint8_t* at) : at_(at) {}
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  // Hands out a pointer into the caller's buffer without copying, so it lasts only as long as that
  // buffer.
  const uint8_t* Bytes(size_t count) {
    const uint8_t* start = at_;
    at_ += count;
    return start;
  }

 private:
  uint64_t Take(int bytes) {
    const uint64_t value = platform::LoadLE(at_, bytes);
    at_ += bytes;
    return value;
  }
  const uint8_t* at_;
};

}  // namespace

// The start rounds down and the end rounds up, so neighbouring blocks can share a byte. A block at
// bit 32 with 1001 bits gives bytes 4 to 130; the next one starts at bit 1033, which is bit 1 of
// byte 129, and so fetches byte 129 again.
BlockBytes BytesOf(const IndexBlock& block) {
  return BlockBytes{block.bitOffset / 8, (block.bitOffset + block.bitLength + 7) / 8,
                    static_cast<unsigned>(block.bitOffset % 8)};
}

platform::Status CheckChunkIndex(const ChunkIndex& index) {
  if (platform::Status valid = CheckParameters(index.chunking, index.level); !valid) {
    return Fault(valid.error().context);
  }
  // This bound also lets WriteChunkIndex narrow the count to 32 bits without loss.
  if (index.blocks.size() > kMaxChunkIndexBlocks) return Fault("too many blocks");
  if (index.compressedSize > kMaxCompressedSize) return Fault("compressed size out of range");
  return CheckBlocks(index);
}

// The order and widths of the appends must match the reads in ReadChunkIndex; a change to either
// needs the other, the size constants and the version.
platform::Result<std::string> WriteChunkIndex(const ChunkIndex& index) {
  TRY(CheckChunkIndex(index));
  std::string out(kMagic, sizeof kMagic);
  out.reserve(kChunkIndexHeaderSize + index.blocks.size() * kChunkIndexBlockSize);
  platform::AppendLE32(out, kChunkIndexVersion);
  platform::AppendLE32(out, index.chunking.minLength);
  platform::AppendLE32(out, index.chunking.averageLength);
  platform::AppendLE32(out, index.chunking.maxLength);
  platform::AppendLE32(out, static_cast<uint32_t>(index.level));
  platform::AppendLE64(out, index.uncompressedSize);
  platform::AppendLE64(out, index.compressedSize);
  platform::AppendLE32(out, static_cast<uint32_t>(index.blocks.size()));
  for (const IndexBlock& block : index.blocks) {
    platform::AppendLE64(out, block.offset);
    platform::AppendLE32(out, block.length);
    platform::AppendLE32(out, block.crc);
    platform::AppendLE64(out, block.bitOffset);
    platform::AppendLE64(out, block.bitLength);
    out.append(reinterpret_cast<const char*>(block.sha256.data()), block.sha256.size());
  }
  return out;
}

platform::Result<ChunkIndex> ReadChunkIndex(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxChunkIndexSize) return Fault("larger than any index");
  if (bytes.size() < kChunkIndexHeaderSize) return Fault("shorter than its header");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return Fault("no index magic");
  FieldReader read(bytes.data() + sizeof kMagic);
  if (read.U32() != kChunkIndexVersion) return Fault("unknown version");
  ChunkIndex index;
  index.chunking.minLength = read.U32();
  index.chunking.averageLength = read.U32();
  index.chunking.maxLength = read.U32();
  const uint32_t level = read.U32();
  // Tested while still unsigned, so the conversion to int cannot change the value.
  if (level < 1 || level > 9) return Fault("bzip2 level out of range");
  index.level = static_cast<int>(level);
  index.uncompressedSize = read.U64();
  index.compressedSize = read.U64();
  const uint32_t count = read.U32();
  if (count > kMaxChunkIndexBlocks) return Fault("too many blocks");
  // Exact equality keeps every read in the loop below within the buffer and refuses trailing
  // bytes. Two blocks, for example, need 48 + 2 * 64 = 176 bytes.
  if (bytes.size() != kChunkIndexHeaderSize + size_t{count} * kChunkIndexBlockSize) {
    return Fault("size does not match its block count");
  }
  index.blocks.resize(count);
  for (IndexBlock& block : index.blocks) {
    block.offset = read.U64();
    block.length = read.U32();
    block.crc = read.U32();
    block.bitOffset = read.U64();
    block.bitLength = read.U64();
    std::memcpy(block.sha256.data(), read.Bytes(block.sha256.size()), block.sha256.size());
  }
  TRY(CheckChunkIndex(index));
  return index;
}

}  // namespace units::chunks
