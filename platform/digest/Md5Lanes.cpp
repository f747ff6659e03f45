// The scalar kernel goes through OpenSSL's MD5_CTX interface (deprecated in OpenSSL 3 but
// kept), the only one that lets its block function run from given chaining words.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/digest/Md5Lanes.h"

#include <openssl/md5.h>

#include <vector>

#include "platform/Endian.h"

namespace platform {

namespace md5lanes {
#if defined(PLATFORM_MD5_LANES_X86)
extern const size_t kLanesAvx2;
extern const size_t kLanesAvx512;
void CompressAvx2(uint32_t* state, const uint8_t* const* lanes, size_t count);
void CompressAvx512(uint32_t* state, const uint8_t* const* lanes, size_t count);
#endif
}  // namespace md5lanes

namespace {

void CompressScalar(uint32_t* state, const uint8_t* const* blocks, size_t count) {
  MD5_CTX context;
  MD5_Init(&context);
  context.A = state[0];
  context.B = state[1];
  context.C = state[2];
  context.D = state[3];
  // Whole blocks with nothing buffered go straight through the block function.
  MD5_Update(&context, blocks[0], count * 64);
  state[0] = context.A;
  state[1] = context.B;
  state[2] = context.C;
  state[3] = context.D;
}

std::vector<Md5LaneKernel> FindKernels() {
  std::vector<Md5LaneKernel> kernels;
#if defined(PLATFORM_MD5_LANES_X86)
  // The checks include the operating system's saving of the wide registers.
  __builtin_cpu_init();
  // Measured on an AMD Zen 5 core against OpenSSL's 940 MB/s: a lane of AVX-512 (two
  // groups) makes 350 MB/s, a lane of AVX2 (four groups) 210 MB/s.
  if (__builtin_cpu_supports("avx512f")) {
    kernels.push_back({"avx512", md5lanes::kLanesAvx512, 3, md5lanes::CompressAvx512});
  }
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", md5lanes::kLanesAvx2, 5, md5lanes::CompressAvx2});
#endif
  kernels.push_back({"scalar", 1, 1, CompressScalar});
  return kernels;
}

}  // namespace

std::span<const Md5LaneKernel> Md5LaneKernels() {
  static const std::vector<Md5LaneKernel> kernels = FindKernels();
  return kernels;
}

const Md5LaneKernel& BestMd5LaneKernel() { return Md5LaneKernels().front(); }

const Md5LaneKernel& ScalarMd5LaneKernel() { return Md5LaneKernels().back(); }

Md5State LaneState(const uint32_t (&words)[4], uint64_t bytes) {
  Md5State state{};
  for (int i = 0; i < 4; ++i) StoreLE32(state.data() + 4 * i, words[i]);
  StoreLE64(state.data() + 16, bytes);
  return state;
}

}  // namespace platform
