// The lane kernel for AVX2: four groups of eight streams per pass. Built with -mavx2 and called only
// where the processor has it (Md5Lanes.cpp).
#include <immintrin.h>

#include "platform/digest/Md5LanesKernel.h"

namespace platform::md5lanes {
namespace {

struct Avx2 {
  using Reg = __m256i;
  static constexpr size_t kLanes = 8;

  static Reg Load(const uint32_t* words) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(words)); }
  static void Store(uint32_t* words, Reg r) { _mm256_store_si256(reinterpret_cast<__m256i*>(words), r); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  template <int kShift>
  static Reg Rotl(Reg a) {
    return _mm256_or_si256(_mm256_slli_epi32(a, kShift), _mm256_srli_epi32(a, 32 - kShift));
  }
  static Reg F(Reg b, Reg c, Reg d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
  static Reg G(Reg b, Reg c, Reg d) { return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))); }
  static Reg H(Reg b, Reg c, Reg d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
  static Reg I(Reg b, Reg c, Reg d) {
    // c ^ (b | ~d): ~d is d ^ all ones.
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }

  // Eight words of each of the eight lanes, lane-major in r, to word-major in out.
  static void Transpose8(const Reg* r, uint32_t* out) {
    const Reg t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const Reg t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const Reg t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const Reg t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // u[k] holds word k of lanes 0-3 low and word k + 4 of lanes 0-3 high; u[k + 4] the
    // same of lanes 4-7.
    const Reg u[8] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                      _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3),
                      _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                      _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      Store(out + k * kLanes, _mm256_permute2x128_si256(u[k], u[k + 4], 0x20));
      Store(out + (k + 4) * kLanes, _mm256_permute2x128_si256(u[k], u[k + 4], 0x31));
    }
  }

  static void Transpose(const uint8_t* const* lanes, size_t block, uint32_t* words) {
#pragma GCC unroll 16
    for (int half = 0; half < 2; ++half) {
      Reg r[8];
#pragma GCC unroll 16
      for (size_t lane = 0; lane < kLanes; ++lane) {
        r[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[lane] + block * 64 + half * 32));
      }
      Transpose8(r, words + half * 8 * kLanes);
    }
  }
};

// Groups of lanes interleaved in one pass: a group alone leaves the vector units waiting
// on its chain of steps.
constexpr int kGroups = 4;

}  // namespace

extern const size_t kLanesAvx2 = kGroups * Avx2::kLanes;

void CompressAvx2(uint32_t* state, const uint8_t* const* lanes, size_t count) {
  Compress<Avx2, kGroups>(state, lanes, count);
}

}  // namespace platform::md5lanes
