#include "Units/bzip2/BlockDecoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/HugePages.h"

#include "Units/bzip2/Crc.h"

// libbz2's table of the old encoders' block randomisation, which a decoder must undo.
extern "C" int BZ2_rNums[512];

namespace units::bzip2 {
namespace {

constexpr int kMaxGroups = 6;
constexpr int kGroupSize = 50;
constexpr int kMaxAlphabet = 258;
constexpr int kMaxCodeLength = 20;
constexpr uint32_t kMaxSelectors = 18002;  // enough for 900,000 symbols; more are read and ignored
constexpr uint32_t kLongestRunWeight = 2 * 1024 * 1024;
constexpr unsigned kLookupBits = 10;

// The input bits from a bit position on, most significant first; zeros past the end.
struct BitInput {
  const uint8_t* data;
  size_t size;
  uint64_t pos;

  // At least 57 bits from `pos` on, in the top of the word.
  uint64_t Window() const {
    uint64_t byte = pos >> 3;
    uint64_t word;
    if (byte + 8 <= size) {
      std::memcpy(&word, data + byte, 8);
      word = __builtin_bswap64(word);
    } else {
      uint8_t tail[8] = {};
      if (byte < size) std::memcpy(tail, data + byte, size - byte);
      std::memcpy(&word, tail, 8);
      word = __builtin_bswap64(word);
    }
    return word << (pos & 7);
  }
  uint32_t Take(unsigned count) {  // 1..32 bits
    uint32_t value = static_cast<uint32_t>(Window() >> (64 - count));
    pos += count;
    return value;
  }
};

}  // namespace

// One Huffman table. Codes are resolved the way libbzip2 resolves them, also for lengths
// that do not form a proper prefix code: a code of n bits is the first n bits whose value
// lies within limit[n], and its symbol is perm[value - base[n]]. The lookup table holds
// that answer for every pattern of kLookupBits bits that it settles.
struct HuffmanTable {
  uint16_t lookup[1 << kLookupBits];  // symbol | length << 9; 0: settle bit by bit
  int32_t limit[kMaxCodeLength + 3];
  int32_t base[kMaxCodeLength + 3];
  uint16_t perm[kMaxAlphabet];
  int minLength;

  void Build(const uint8_t* lengths, int alphabet) {
    int minLen = 32, maxLen = 0;
    for (int i = 0; i < alphabet; ++i) {
      minLen = std::min<int>(minLen, lengths[i]);
      maxLen = std::max<int>(maxLen, lengths[i]);
    }
    minLength = minLen;
    int next = 0;
    for (int length = minLen; length <= maxLen; ++length) {
      for (int symbol = 0; symbol < alphabet; ++symbol) {
        if (lengths[symbol] == length) perm[next++] = static_cast<uint16_t>(symbol);
      }
    }
    std::fill(std::begin(perm) + next, std::end(perm), 0);
    std::fill(std::begin(base), std::end(base), 0);
    for (int symbol = 0; symbol < alphabet; ++symbol) ++base[lengths[symbol] + 1];
    for (int i = 1; i < kMaxCodeLength + 3; ++i) base[i] += base[i - 1];
    std::fill(std::begin(limit), std::end(limit), 0);
    int32_t codes = 0;
    for (int length = minLen; length <= maxLen; ++length) {
      codes += base[length + 1] - base[length];
      limit[length] = codes - 1;
      codes <<= 1;
    }
    for (int length = minLen + 1; length <= maxLen; ++length) {
      base[length] = ((limit[length - 1] + 1) << 1) - base[length];
    }
    for (uint32_t pattern = 0; pattern < (1u << kLookupBits); ++pattern) {
      uint16_t entry = 0;
      for (int length = minLen; length <= static_cast<int>(kLookupBits); ++length) {
        int32_t value = static_cast<int32_t>(pattern >> (kLookupBits - length));
        if (value > limit[length]) continue;
        int32_t index = value - base[length];
        if (index >= 0 && index < kMaxAlphabet) entry = static_cast<uint16_t>(perm[index] | length << 9);
        break;
      }
      lookup[pattern] = entry;
    }
  }

  // Settles a code bit by bit from the window's top bits. False when no symbol has this
  // code; `length` is then the bits taken in when libbzip2 gives up.
  bool Settle(uint64_t window, unsigned& symbol, unsigned& length) const {
    int n = minLength;
    auto value = static_cast<int32_t>(window >> (64 - n));
    for (;;) {
      if (n > kMaxCodeLength) {
        length = static_cast<unsigned>(n);
        return false;
      }
      if (value <= limit[n]) break;
      ++n;
      value = static_cast<int32_t>(window >> (64 - n));
    }
    length = static_cast<unsigned>(n);
    int32_t index = value - base[n];
    if (index < 0 || index >= kMaxAlphabet) return false;
    symbol = perm[index];
    return true;
  }
};

namespace {

// An array that the walk through the rotations reads at random: on huge pages where the
// kernel offers them, so that its reads do not also miss the address translation cache.
class LinkArray {
 public:
  LinkArray() = default;
  ~LinkArray() { platform::FreeHugePages(data_); }
  LinkArray(const LinkArray&) = delete;
  LinkArray& operator=(const LinkArray&) = delete;

  void Reserve(size_t entries) {
    if (entries <= capacity_) return;
    platform::FreeHugePages(data_);
    data_ = nullptr;
    constexpr size_t kHugePage = platform::kHugePageBytes;
    size_t bytes = (entries * sizeof(uint32_t) + kHugePage - 1) / kHugePage * kHugePage;
    data_ = static_cast<uint32_t*>(platform::AllocateHugePages(bytes));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = bytes / sizeof(uint32_t);
  }
  uint32_t* get() const { return data_; }

 private:
  uint32_t* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace

// The walk through the rotations (see Walk) in stretches that start at every
// kStretch-th rotation and at the original one.
constexpr uint32_t kStretch = 16384;
constexpr uint32_t kLinkIndex = (1u << 20) - 1;  // a link's next rotation, above its byte
constexpr uint32_t kLinkEndsStretch = 1u << 31;  // the next rotation starts a stretch
constexpr unsigned kLanes = 12;                   // stretches walked at once
constexpr uint32_t kChunk = 4096;                 // bytes a stretch writes before it needs more room

struct BlockWorkspace::Tables {
  // For each sorted rotation: the next one and its first byte.
  LinkArray links;
  HuffmanTable huffman[kMaxGroups];
  uint8_t selectors[kMaxSelectors];
  // Stretches of the walk: their bytes, in chunks, and what follows each.
  std::vector<uint8_t> chunks;
  std::vector<uint32_t> chunkOf;     // per stretch: its chunks, linked through chunkNext
  std::vector<uint32_t> chunkNext;
  std::vector<uint32_t> stretchLength;
  std::vector<uint32_t> following;   // per stretch: the stretch that comes after it
};

BlockWorkspace::BlockWorkspace() : tables(std::make_unique<Tables>()) {}
BlockWorkspace::~BlockWorkspace() = default;

BlockDecoder::BlockDecoder() = default;
BlockDecoder::~BlockDecoder() = default;
BlockDecoder::BlockDecoder(BlockDecoder&&) noexcept = default;
BlockDecoder& BlockDecoder::operator=(BlockDecoder&&) noexcept = default;

BlockRead BlockDecoder::Fail(uint64_t at, uint64_t limitBit) {
  // Past the input, libbzip2 would still be waiting for bits.
  if (at > limitBit) return BlockRead::NeedInput;
  failBit_ = at;
  return BlockRead::DataError;
}

BlockRead BlockDecoder::Read(const uint8_t* data, size_t size, uint64_t bit, uint64_t limitBit, int level,
                             BlockWorkspace& workspace) {
  done_ = true;
  BlockWorkspace::Tables& tables = *workspace.tables;
  BitInput in{data, size, bit};
  storedCrc_ = in.Take(32);
  randomised_ = in.Take(1) != 0;
  const uint32_t origPtr = in.Take(24);
  const uint32_t maxLength = 100000u * static_cast<uint32_t>(level);
  if (origPtr > 10 + maxLength) return Fail(in.pos, limitBit);

  // Which byte values occur: 16 ranges of 16, then the values of each range that is used.
  uint8_t seqToByte[256];
  int inUse = 0;
  const uint32_t ranges = in.Take(16);
  for (int range = 0; range < 16; ++range) {
    if (!(ranges & (0x8000u >> range))) continue;
    const uint32_t values = in.Take(16);
    for (int k = 0; k < 16; ++k) {
      if (values & (0x8000u >> k)) seqToByte[inUse++] = static_cast<uint8_t>(range * 16 + k);
    }
  }
  if (inUse == 0) return Fail(in.pos, limitBit);
  const int alphabet = inUse + 2;

  const int groups = static_cast<int>(in.Take(3));
  if (groups < 2 || groups > kMaxGroups) return Fail(in.pos, limitBit);
  uint32_t selectorCount = in.Take(15);
  if (selectorCount == 0) return Fail(in.pos, limitBit);
  uint8_t order[kMaxGroups] = {0, 1, 2, 3, 4, 5};
  for (uint32_t i = 0; i < selectorCount; ++i) {
    int rank = 0;
    while (in.Take(1)) {
      if (++rank >= groups) return Fail(in.pos, limitBit);
    }
    if (i < kMaxSelectors) {
      const uint8_t group = order[rank];
      std::memmove(order + 1, order, static_cast<size_t>(rank));
      order[0] = group;
      tables.selectors[i] = group;
    }
    if (in.pos > limitBit) return BlockRead::NeedInput;
  }
  selectorCount = std::min(selectorCount, kMaxSelectors);

  for (int group = 0; group < groups; ++group) {
    uint8_t lengths[kMaxAlphabet];
    int length = static_cast<int>(in.Take(5));
    for (int symbol = 0; symbol < alphabet; ++symbol) {
      for (;;) {
        if (length < 1 || length > kMaxCodeLength) return Fail(in.pos, limitBit);
        if (!in.Take(1)) break;
        length += in.Take(1) ? -1 : 1;
      }
      lengths[symbol] = static_cast<uint8_t>(length);
    }
    tables.huffman[group].Build(lengths, alphabet);
  }

  // The symbols: move-to-front indices and runs of the front byte, written out as the
  // last column of the sorted rotations.
  if (bytes_.size() < maxLength + 1) bytes_.resize(maxLength + 1);
  uint8_t* out = bytes_.data();
  uint32_t counts[256] = {};
  // The move-to-front list, with room below it for the shift's eight-byte moves.
  uint8_t frontStore[8 + 256];
  uint8_t* const front = frontStore + 8;
  for (int i = 0; i < inUse; ++i) front[i] = seqToByte[i];
  const unsigned endOfBlock = static_cast<unsigned>(inUse) + 1;
  uint32_t length = 0;
  uint32_t run = 0, runWeight = 1;
  uint32_t group = 0;
  int groupLeft = 0;
  const HuffmanTable* table = nullptr;
  uint64_t pos = in.pos;
  for (;;) {
    if (groupLeft == 0) {
      if (pos > limitBit) return BlockRead::NeedInput;
      if (group >= selectorCount) return Fail(pos, limitBit);
      table = &tables.huffman[tables.selectors[group++]];
      groupLeft = kGroupSize;
    }
    --groupLeft;
    in.pos = pos;
    const uint64_t window = in.Window();
    unsigned symbol, codeLength;
    const uint16_t entry = table->lookup[window >> (64 - kLookupBits)];
    if (entry != 0) {
      symbol = entry & 0x1FF;
      codeLength = entry >> 9;
    } else if (!table->Settle(window, symbol, codeLength)) {
      return Fail(pos + codeLength, limitBit);
    }
    pos += codeLength;
    if (symbol <= 1) {  // a digit of a run length, least significant first
      if (runWeight >= kLongestRunWeight) return Fail(pos, limitBit);
      run += (symbol + 1) * runWeight;
      runWeight <<= 1;
      continue;
    }
    if (run) {
      const uint8_t byte = front[0];
      if (run > maxLength - length) return Fail(pos, limitBit);
      std::memset(out + length, byte, run);
      counts[byte] += run;
      length += run;
      run = 0;
      runWeight = 1;
    }
    if (symbol == endOfBlock) break;
    if (length >= maxLength) return Fail(pos, limitBit);
    const unsigned rank = symbol - 1;
    const uint8_t byte = front[rank];
    // Move front[0..rank) up by one, eight bytes at a time from the top; the last move
    // may also write below the list.
    for (int top = static_cast<int>(rank); top > 0; top -= 8) {
      uint64_t eight;
      std::memcpy(&eight, front + top - 8, 8);
      std::memcpy(front + top - 7, &eight, 8);
    }
    front[0] = byte;
    out[length++] = byte;
    ++counts[byte];
  }
  if (pos > limitBit) return BlockRead::NeedInput;
  endBit_ = pos;
  if (origPtr >= length) return Fail(pos, limitBit);

  length_ = length;
  tables.links.Reserve(maxLength);
  uint32_t start[256];
  uint32_t sum = 0;
  for (int byte = 0; byte < 256; ++byte) {
    start[byte] = sum;
    sum += counts[byte];
  }
  uint32_t* links = tables.links.get();
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t byte = out[i];
    const uint32_t ends = (i % kStretch == 0 || i == origPtr) ? kLinkEndsStretch : 0;
    links[start[byte]++] = ends | i << 8 | byte;
  }
  Walk(tables, origPtr);

  next_ = 0;
  runLeft_ = 0;
  last_ = -1;
  same_ = 0;
  cutRun_ = false;
  done_ = false;
  crc_ = ~0u;
  produced_ = 0;
  return BlockRead::Decoded;
}

// Follows the rotations from the original one: byte m of the block is the first byte of
// the rotation reached after m + 1 steps, and one step further gives the byte read past
// the end. Each step is a read at a random place of a table of megabytes, most likely a
// cache miss, and depends on the step before. So the walk is cut into stretches, each
// starting at a rotation chosen beforehand (every kStretch-th and the original one) and
// ending where the next such rotation is reached; kLanes stretches are walked at once,
// their reads overlapping, and then joined in the order in which they follow each other.
// A valid block's steps form one cycle through all rotations; where the stretches from
// the original rotation do not cover the block (a damaged block), the walk is done again
// in one piece, as libbzip2 does it.
void BlockDecoder::Walk(BlockWorkspace::Tables& tables, uint32_t origPtr) {
  const uint32_t* links = tables.links.get();
  uint8_t* out = bytes_.data();
  const uint32_t regular = (length_ + kStretch - 1) / kStretch;  // stretches at multiples of kStretch
  const uint32_t stretches = regular + 1;                        // and one at the original rotation
  const uint32_t originStretch = origPtr % kStretch == 0 ? origPtr / kStretch : regular;
  auto stretchAt = [&](uint32_t rotation) { return rotation % kStretch == 0 ? rotation / kStretch : regular; };
  const uint32_t chunkCount = length_ / kChunk + stretches + kLanes + 1;
  tables.chunks.resize(size_t{chunkCount} * kChunk);
  tables.chunkOf.assign(stretches, UINT32_MAX);
  tables.chunkNext.resize(chunkCount);
  tables.stretchLength.assign(stretches, 0);
  tables.following.assign(stretches, UINT32_MAX);
  uint8_t* chunks = tables.chunks.data();
  uint32_t freeChunk = 0;

  struct Lane {
    uint32_t at;       // the rotation to read next
    uint32_t stretch;
    uint32_t chunk;
    uint8_t* write;
    uint8_t* chunkEnd;
    bool active;
  };
  Lane lanes[kLanes];
  uint32_t nextStretch = 0;  // the next stretch to start: the regular ones, then the original one's
  auto startLane = [&](Lane& lane) {
    for (;;) {
      if (nextStretch > regular) {
        lane.active = false;
        return;
      }
      const uint32_t stretch = nextStretch++;
      if (stretch == regular && originStretch != regular) continue;  // the original rotation starts a regular one
      lane.at = stretch == regular ? origPtr : stretch * kStretch;
      lane.stretch = stretch;
      lane.chunk = freeChunk++;
      tables.chunkOf[stretch] = lane.chunk;
      tables.chunkNext[lane.chunk] = UINT32_MAX;
      lane.write = chunks + size_t{lane.chunk} * kChunk;
      lane.chunkEnd = lane.write + kChunk;
      lane.active = true;
      return;
    }
  };
  unsigned active = 0;
  for (Lane& lane : lanes) {
    startLane(lane);
    active += lane.active;
  }
  while (active) {
    for (Lane& lane : lanes) {
      if (!lane.active) continue;
      const uint32_t link = links[lane.at];
      *lane.write++ = static_cast<uint8_t>(link);
      lane.at = (link >> 8) & kLinkIndex;
      if (link & kLinkEndsStretch) {
        tables.stretchLength[lane.stretch] += static_cast<uint32_t>(kChunk - (lane.chunkEnd - lane.write));
        tables.following[lane.stretch] = stretchAt(lane.at);
        startLane(lane);
        active -= !lane.active;
      } else if (lane.write == lane.chunkEnd) {
        tables.stretchLength[lane.stretch] += kChunk;
        const uint32_t chunk = freeChunk++;
        tables.chunkNext[lane.chunk] = chunk;
        tables.chunkNext[chunk] = UINT32_MAX;
        lane.chunk = chunk;
        lane.write = chunks + size_t{chunk} * kChunk;
        lane.chunkEnd = lane.write + kChunk;
      }
    }
  }

  // Join the stretches from the original rotation's on.
  uint64_t joined = 0;
  uint32_t stretch = originStretch;
  do {
    uint32_t left = tables.stretchLength[stretch];
    if (joined + left > length_) break;
    for (uint32_t chunk = tables.chunkOf[stretch]; left; chunk = tables.chunkNext[chunk]) {
      const uint32_t piece = std::min(left, kChunk);
      std::memcpy(out + joined, chunks + size_t{chunk} * kChunk, piece);
      joined += piece;
      left -= piece;
    }
    stretch = tables.following[stretch];
  } while (stretch != originStretch && stretch != UINT32_MAX);
  if (joined == length_ && stretch == originStretch) {
    out[length_] = out[0];
  } else {
    uint32_t at = origPtr;
    for (uint32_t m = 0; m <= length_; ++m) {
      const uint32_t link = links[at];
      out[m] = static_cast<uint8_t>(link);
      at = (link >> 8) & kLinkIndex;
    }
  }
  if (randomised_) {
    int toGo = 0, tablePos = 0;
    for (uint32_t m = 0; m <= length_; ++m) {
      if (toGo == 0) {
        toGo = BZ2_rNums[tablePos];
        if (++tablePos == 512) tablePos = 0;
      }
      --toGo;
      if (toGo == 1) out[m] ^= 1;
    }
  }
}

size_t BlockDecoder::Produce(char* out, size_t capacity) {
  auto* to = reinterpret_cast<uint8_t*>(out);
  const uint8_t* from = bytes_.data();
  size_t written = 0;
  while (written < capacity && !done_) {
    if (runLeft_) {
      const size_t count = std::min<size_t>(runLeft_, capacity - written);
      std::memset(to + written, last_, count);
      written += count;
      runLeft_ -= static_cast<uint32_t>(count);
      continue;
    }
    if (next_ >= length_) {
      if (same_ == 4 && !cutRun_) {
        // Four equal bytes end the block without their run length: libbzip2 takes the
        // byte read past the end as the length, writes the run, then reports an error.
        cutRun_ = true;
        runLeft_ = from[length_];
        same_ = 0;
        continue;
      }
      done_ = true;
      break;
    }
    while (written < capacity && next_ < length_) {
      const uint8_t byte = from[next_++];
      if (same_ == 4) {  // the length of a run of four: that many more copies
        runLeft_ = byte;
        same_ = 0;
        break;
      }
      if (byte == last_) {
        ++same_;
      } else {
        last_ = byte;
        same_ = 1;
      }
      to[written++] = byte;
    }
  }
  crc_ = CrcUpdate(crc_, to, written);
  produced_ += written;
  return written;
}

}  // namespace units::bzip2
