#include "Units/bzip2/BlockDecoder.h"

#include <algorithm>
#include <array>
#include <cstring>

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

struct BlockWorkspace::Tables {
  std::unique_ptr<uint32_t[]> links;  // for each sorted rotation: the next one and its first byte
  size_t capacity = 0;
  HuffmanTable huffman[kMaxGroups];
  uint8_t selectors[kMaxSelectors];

  void Reserve(size_t entries) {
    if (capacity >= entries) return;
    links = std::make_unique_for_overwrite<uint32_t[]>(entries);
    capacity = entries;
  }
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
  uint8_t front[256];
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
    std::memmove(front + 1, front, rank);
    front[0] = byte;
    out[length++] = byte;
    ++counts[byte];
  }
  if (pos > limitBit) return BlockRead::NeedInput;
  endBit_ = pos;
  if (origPtr >= length) return Fail(pos, limitBit);

  length_ = length;
  tables.Reserve(maxLength);
  uint32_t start[256];
  uint32_t sum = 0;
  for (int byte = 0; byte < 256; ++byte) {
    start[byte] = sum;
    sum += counts[byte];
  }
  uint32_t* links = tables.links.get();
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t byte = out[i];
    links[start[byte]++] = i << 8 | byte;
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
// the rotation reached after m + 1 steps. One step further gives the byte read past the
// end.
void BlockDecoder::Walk(const BlockWorkspace::Tables& tables, uint32_t origPtr) {
  const uint32_t* links = tables.links.get();
  uint8_t* out = bytes_.data();
  uint32_t at = origPtr;
  for (uint32_t m = 0; m <= length_; ++m) {
    const uint32_t link = links[at];
    out[m] = static_cast<uint8_t>(link);
    at = link >> 8;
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
