/*
 * Decodes a single bzip2 block apart from its stream and accepts it only if it matches its record.
 * Checks on the record's own numbers come first, then those on the bits, and only then is output
 * sized and produced, with the digests taken last. Whatever the error returned, `out` is left
 * empty.
 */
#include "Units/fetch/BlockAtBits.h"

#include "Units/bzip2/BlockScanner.h"

namespace units {
namespace {

constexpr uint64_t kMagicBits = 48;
// What one block decodes to at most: 900,000 bytes before the first run-length stage,
// each of which may stand for a run of up to 255 more.
constexpr uint64_t kMaxBlockOutput = 900'000ull * 256;

}  // namespace

platform::Result<void, std::string> DecodeBlockAt(std::string_view bytes, uint64_t firstByte, const BlockRecord& block,
                                                  int level, bzip2::BlockWorkspace& workspace, std::string& out) {
  out.clear();
  if (level < 1 || level > 9) return std::string("no such block size");
  // Bounding the length here keeps a wrong record from sizing `out` without limit below, and a
  // block needs bits beyond its magic.
  if (block.length > kMaxBlockOutput || block.bitLength <= kMagicBits) return std::string("an impossible block");
  if (FirstByteOf(block) < firstByte || EndByteOf(block) > firstByte + bytes.size()) {
    return std::string("the block's bits were not fetched");
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Positions are now counted from the start of `bytes`: bit offset 83 with `firstByte` 10 gives
  // 3. The range check above keeps this from wrapping below zero.
  const uint64_t start = block.bitOffset - firstByte * 8;
  const uint64_t limit = start + block.bitLength;
  if (bzip2::ReadBits(data, bytes.size(), 0, start, kMagicBits) != bzip2::kBlockMagic) {
    return std::string("no block starts there");
  }
  bzip2::BlockDecoder decoder;
  if (decoder.Read(data, bytes.size(), start + kMagicBits, limit, level, workspace) != bzip2::BlockRead::Decoded) {
    return std::string("the bits are no whole block");
  }
  if (decoder.endBit() != limit) return std::string("the block ends elsewhere than recorded");
  // Compares two stored values only; the decoded bytes are held against the CRC after the loop.
  if (decoder.storedCrc() != block.crc) return std::string("the block's CRC is not the recorded one");
  // One byte more than recorded tells a block that decodes to more.
  out.resize(static_cast<size_t>(block.length) + 1);
  size_t produced = 0;
  while (produced < out.size()) {
    const size_t piece = decoder.Produce(out.data() + produced, out.size() - produced);
    if (piece == 0) break;
    produced += piece;
  }
  if (produced != block.length || !decoder.done()) {
    out.clear();
    return std::string("the block does not decode to its recorded length");
  }
  // Drops the spare byte, so the SHA-256 covers the block's bytes alone.
  out.resize(produced);
  if (!decoder.valid()) {
    out.clear();
    return std::string("the block's bytes do not give its CRC");
  }
  if (platform::Sha256Of(out) != block.sha256) {
    out.clear();
    return std::string("the block's bytes do not give its recorded SHA-256");
  }
  return {};
}

}  // namespace units
