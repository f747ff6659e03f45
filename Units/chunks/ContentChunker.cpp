/*
 * Finds chunk ends from the content and hashes the chunks between them. The cutter keeps its
 * rolling hash, the current chunk's length and the total offset between calls, so a chunk may span
 * many pieces. One scan looks for a single chunk end, and feeding repeats it until the piece is
 * used up. The digester runs its own cutter over each piece first, then splits the same bytes at
 * the cuts it reported. Finishing closes the open chunk and readies the object for another input.
 */
#include "Units/chunks/ContentChunker.h"

#include <array>
#include <bit>
#include <string>

namespace units::chunks {
namespace {

// SplitMix64 from a fixed seed: 256 well-mixed words, the same everywhere. Changing the
// seed changes every cut, so it belongs to the index format's version.
constexpr std::array<uint64_t, 256> MakeGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x6765'6172'2d63'6463ull;
  for (uint64_t& word : table) {
    state += 0x9E37'79B9'7F4A'7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = MakeGearTable();

// The hash's top `bits` bits: the ones that every byte of the 64-byte window reaches.
constexpr uint64_t TopBits(int bits) { return bits >= 64 ? ~0ull : ~(~0ull >> bits); }

// Bytes that end in the hash when the first cut test comes at the minimum length: the
// ones before drop out of the 64-bit hash by then, so they need not be hashed.
constexpr uint32_t kHashWindow = 64;

}  // namespace

// Returns 0 for a level out of range, which CheckParameters takes as its sign to refuse. Rounding
// down keeps the worst case within the block: level 1 gives 79,984 bytes, which grow to 99,980 of
// the 99,981 available.
uint32_t MaxChunkLengthForLevel(int level) {
  if (level < 1 || level > 9) return 0;
  const uint64_t blockBytes = static_cast<uint64_t>(level) * 100'000 - 19;
  return static_cast<uint32_t>(blockBytes * 4 / 5);
}

platform::Status CheckParameters(const ChunkerParameters& p, int level) {
  const uint32_t cap = MaxChunkLengthForLevel(level);
  if (cap == 0) return platform::Error{"bzip2 level " + std::to_string(level) + " is not 1..9"};
  if (p.minLength < kMinChunkLengthFloor) {
    return platform::Error{"minimum chunk length " + std::to_string(p.minLength) + " is below " +
                           std::to_string(kMinChunkLengthFloor)};
  }
  if (p.averageLength < p.minLength || p.maxLength < p.averageLength) {
    return platform::Error{"chunk lengths are not minimum <= average <= maximum"};
  }
  if (p.maxLength > cap) {
    return platform::Error{"maximum chunk length " + std::to_string(p.maxLength) + " exceeds what a level " +
                           std::to_string(level) + " block holds (" + std::to_string(cap) + ")"};
  }
  return {};
}

// An average of 131,072 has 17 bits here, so the strict mask tests 19 bits and the loose one 15.
// An average that is no power of two rounds down. The floor of 64 on the lengths keeps the loose
// count at 4 or more.
ContentChunker::ContentChunker(ChunkerParameters parameters) : parameters_(parameters) {
  const int averageBits = std::bit_width(parameters.averageLength) - 1;
  strictMask_ = TopBits(averageBits + 2);
  looseMask_ = TopBits(averageBits - 2);
}

size_t ContentChunker::FindCut(const uint8_t* data, size_t size) {
  size_t i = 0;
  const uint32_t hashFrom = parameters_.minLength > kHashWindow ? parameters_.minLength - kHashWindow : 0;
  // With a minimum of 65,536 the first 65,472 bytes are only counted, and the next 64 fill the
  // hash in time for the first test. A piece that ends within the skipped part leaves the rest of
  // the skip to the next call through length_.
  if (length_ < hashFrom) {
    const size_t skip = std::min<size_t>(size, hashFrom - length_);
    length_ += static_cast<uint32_t>(skip);
    i = skip;
  }
  for (; i < size; ++i) {
    hash_ = (hash_ << 1) + kGear[data[i]];
    ++length_;
    if (length_ < parameters_.minLength) continue;
    const uint64_t mask = length_ < parameters_.averageLength ? strictMask_ : looseMask_;
    // The maximum forces a cut whatever the hash says.
    if ((hash_ & mask) == 0 || length_ >= parameters_.maxLength) {
      hash_ = 0;
      length_ = 0;
      return i + 1;
    }
  }
  // A cut after the very last byte returns `size`, so "no cut" needs a value beyond it.
  return size + 1;
}

void ContentChunker::Feed(std::span<const uint8_t> piece, std::vector<uint64_t>& cuts) {
  const uint8_t* data = piece.data();
  size_t left = piece.size();
  while (left > 0) {
    const size_t found = FindCut(data, left);
    if (found > left) {
      offset_ += left;
      return;
    }
    offset_ += found;
    cuts.push_back(offset_);
    data += found;
    left -= found;
  }
}

void ContentChunker::Finish(std::vector<uint64_t>& cuts) {
  // A cut on the input's last byte has already reset length_, so the same end is not reported
  // twice.
  if (length_ > 0) cuts.push_back(offset_);
  hash_ = 0;
  length_ = 0;
  offset_ = 0;
}

ChunkDigester::ChunkDigester(ChunkerParameters parameters) : chunker_(parameters) {}

// The next chunk goes into the same digest_, so this counts on Final leaving it ready for a new
// message.
void ChunkDigester::Close(uint64_t end, std::vector<Chunk>& done) {
  done.push_back(Chunk{chunkStart_, static_cast<uint32_t>(end - chunkStart_), digest_.Final()});
  chunkStart_ = end;
}

void ChunkDigester::Feed(std::span<const uint8_t> piece, std::vector<Chunk>& done) {
  // Must be read before the cutter takes the piece, which moves its offset on. Cuts are absolute,
  // so this start turns them into positions in `piece`: with a start of 1000 and a cut at 1200,
  // the first 200 bytes close the chunk.
  const uint64_t pieceStart = chunker_.offset();
  cuts_.clear();
  chunker_.Feed(piece, cuts_);
  uint64_t hashed = pieceStart;
  for (const uint64_t cut : cuts_) {
    digest_.Update(piece.data() + (hashed - pieceStart), cut - hashed);
    Close(cut, done);
    hashed = cut;
  }
  // The bytes after the last cut stay in digest_ until a later piece or Finish closes their chunk.
  digest_.Update(piece.data() + (hashed - pieceStart), pieceStart + piece.size() - hashed);
}

void ChunkDigester::Finish(std::vector<Chunk>& done) {
  // Taken first because the cutter's Finish sets its offset back to 0.
  const uint64_t end = chunker_.offset();
  cuts_.clear();
  chunker_.Finish(cuts_);
  if (!cuts_.empty()) Close(end, done);
  digest_ = platform::Sha256();
  chunkStart_ = 0;
}

// For non-empty input the last cut is the input's size; empty input gives no cuts.
std::vector<uint64_t> CutAll(std::span<const uint8_t> input, ChunkerParameters parameters) {
  ContentChunker chunker(parameters);
  std::vector<uint64_t> cuts;
  chunker.Feed(input, cuts);
  chunker.Finish(cuts);
  return cuts;
}

}  // namespace units::chunks
