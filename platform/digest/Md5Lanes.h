// MD5 of several independent streams in one pass: the block function runs on vectors
// of lanes, one stream each, so that a core hashes 32 files in a few times the time one
// takes. A single MD5 cannot go faster than its chain of dependent steps;
// streams side by side fill the core's vector units instead of waiting on that chain.
//
// A kernel advances every lane by whole 64-byte blocks; padding and the final block are
// the scalar digest's (Md5::Restore from the lane's words, see LaneState).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/digest/Md5.h"

namespace platform {

struct Md5LaneKernel {
  std::string_view name;  // "avx512", "avx2", "scalar"
  // Streams per pass: vectors of 16 (AVX-512) or 8 (AVX2) words, in groups whose steps
  // the core interleaves.
  size_t lanes = 1;
  // The fewest busy lanes at which a pass beats hashing each of them with the scalar
  // kernel: a pass costs the same however many lanes are busy, and one lane of it runs
  // slower than the scalar kernel.
  size_t worthFrom = 1;
  // Advances every lane by `count` blocks. `state` (64-byte aligned) holds 4 * lanes
  // words, word-major: A of every lane, then B, C and D; a new stream starts from
  // kMd5InitialWords. Lane i reads count * 64 bytes from blocks[i]; a lane with
  // nothing to hash may point at any readable bytes and its words are then meaningless.
  void (*compress)(uint32_t* state, const uint8_t* const* blocks, size_t count) = nullptr;
};

// MD5's starting words A, B, C, D.
inline constexpr uint32_t kMd5InitialWords[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The kernels this processor runs, fastest first; the last is the scalar one, which every
// machine has.
std::span<const Md5LaneKernel> Md5LaneKernels();
// The fastest of them, and the scalar one.
const Md5LaneKernel& BestMd5LaneKernel();
const Md5LaneKernel& ScalarMd5LaneKernel();

// The saved state (Md5State) of a stream after `bytes` bytes (a multiple of 64) that
// ended in the chaining words `words`, for Md5::Restore to finish.
Md5State LaneState(const uint32_t (&words)[4], uint64_t bytes);

}  // namespace platform
