// The saved form of a digest in progress whose OpenSSL context counts bits in two 32-bit
// halves (Nl, Nh) and keeps its partial 64-byte block in `data` (MD5_CTX, SHA256_CTX):
// the chaining words, little-endian; the count of bytes taken, 64-bit little-endian; the
// partial block, zero-padded to 64 bytes. Used by Md5.cpp and Sha256.cpp only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/Endian.h"

namespace platform::md32 {

inline constexpr size_t kBlock = 64;

template <size_t kWords>
using State = std::array<uint8_t, 4 * kWords + 8 + kBlock>;

template <class Context>
uint64_t BytesTaken(const Context& c) {
  return ((static_cast<uint64_t>(c.Nh) << 32) | c.Nl) >> 3;
}

template <class Context, size_t kWords>
State<kWords> Save(const Context& c, const std::array<uint32_t, kWords>& words) {
  static_assert(sizeof c.data == kBlock);
  State<kWords> state{};
  uint8_t* at = state.data();
  for (uint32_t word : words) {
    StoreLE32(at, word);
    at += 4;
  }
  const uint64_t taken = BytesTaken(c);
  StoreLE64(at, taken);
  // The partial block only: what lies past it in the context is stale.
  std::memcpy(at + 8, c.data, taken % kBlock);
  return state;
}

// Sets the count and the partial block of `c` from `state` and gives its chaining words;
// nothing for a state no digest leaves: a count of 2^61 bytes or more (no bit count
// holds it), or bytes after the partial block.
template <size_t kWords, class Context>
std::optional<std::array<uint32_t, kWords>> Restore(const State<kWords>& state, Context& c) {
  static_assert(sizeof c.data == kBlock);
  const uint8_t* at = state.data();
  const uint64_t taken = LoadLE64(at + 4 * kWords);
  const size_t partial = static_cast<size_t>(taken % kBlock);
  const uint8_t* block = at + 4 * kWords + 8;
  if (taken >> 61 != 0 || std::any_of(block + partial, block + kBlock, [](uint8_t b) { return b != 0; })) {
    return std::nullopt;
  }
  std::array<uint32_t, kWords> words{};
  for (size_t i = 0; i < kWords; ++i) words[i] = LoadLE32(at + 4 * i);
  c.Nl = static_cast<uint32_t>(taken << 3);
  c.Nh = static_cast<uint32_t>(taken >> 29);
  std::memset(c.data, 0, sizeof c.data);
  std::memcpy(c.data, block, partial);
  c.num = static_cast<unsigned int>(partial);
  return words;
}

}  // namespace platform::md32
