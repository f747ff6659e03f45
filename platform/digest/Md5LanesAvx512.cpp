// The lane kernel for AVX-512: two groups of sixteen streams per pass, with the round
// functions in one ternary-logic instruction each and rotations in one. Built with
// -mavx512f and called only where the processor has it (Md5Lanes.cpp).
// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined register
// and are then reported as reading it uninitialised (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "platform/digest/Md5LanesKernel.h"

namespace platform::md5lanes {
namespace {

struct Avx512 {
  using Reg = __m512i;
  static constexpr size_t kLanes = 16;

  static Reg Load(const uint32_t* words) { return _mm512_load_si512(words); }
  static void Store(uint32_t* words, Reg r) { _mm512_store_si512(words, r); }
  static Reg Add(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
  template <int kShift>
  static Reg Rotl(Reg a) {
    return _mm512_rol_epi32(a, kShift);
  }
  // Truth tables indexed by (b << 2) | (c << 1) | d.
  static Reg F(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(b, c, d, 0xCA); }  // b ? c : d
  static Reg G(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(b, c, d, 0xE4); }  // d ? b : c
  static Reg H(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(b, c, d, 0x96); }  // b ^ c ^ d
  static Reg I(Reg b, Reg c, Reg d) { return _mm512_ternarylogic_epi32(b, c, d, 0x39); }  // c ^ (b | ~d)

  // The sixteen words of block `block` of each lane, to word-major order: pairs of lanes
  // interleaved by words, then by word pairs, which leaves word 4q + m of four lanes in
  // 128-bit quarter q; two shuffles of quarters finish it.
  static void Transpose(const uint8_t* const* lanes, size_t block, uint32_t* words) {
    Reg r[16];
#pragma GCC unroll 16
    for (size_t lane = 0; lane < kLanes; ++lane) r[lane] = _mm512_loadu_si512(lanes[lane] + block * 64);
    Reg a[16];
#pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) {
      a[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
      a[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
    // b[4g + m], quarter q: word 4q + m of lanes 4g .. 4g + 3.
    Reg b[16];
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) {
      b[4 * g + 0] = _mm512_unpacklo_epi64(a[4 * g], a[4 * g + 2]);
      b[4 * g + 1] = _mm512_unpackhi_epi64(a[4 * g], a[4 * g + 2]);
      b[4 * g + 2] = _mm512_unpacklo_epi64(a[4 * g + 1], a[4 * g + 3]);
      b[4 * g + 3] = _mm512_unpackhi_epi64(a[4 * g + 1], a[4 * g + 3]);
    }
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
      const Reg s0 = _mm512_shuffle_i32x4(b[m], b[4 + m], 0x44);  // quarters 0, 1 of groups 0 and 1
      const Reg s1 = _mm512_shuffle_i32x4(b[m], b[4 + m], 0xEE);  // quarters 2, 3 of groups 0 and 1
      const Reg s2 = _mm512_shuffle_i32x4(b[8 + m], b[12 + m], 0x44);
      const Reg s3 = _mm512_shuffle_i32x4(b[8 + m], b[12 + m], 0xEE);
      Store(words + (0 + m) * kLanes, _mm512_shuffle_i32x4(s0, s2, 0x88));
      Store(words + (4 + m) * kLanes, _mm512_shuffle_i32x4(s0, s2, 0xDD));
      Store(words + (8 + m) * kLanes, _mm512_shuffle_i32x4(s1, s3, 0x88));
      Store(words + (12 + m) * kLanes, _mm512_shuffle_i32x4(s1, s3, 0xDD));
    }
  }
};

// Groups of lanes interleaved in one pass: a group alone leaves the vector units waiting
// on its chain of steps.
constexpr int kGroups = 2;

}  // namespace

extern const size_t kLanesAvx512 = kGroups * Avx512::kLanes;

void CompressAvx512(uint32_t* state, const uint8_t* const* lanes, size_t count) {
  Compress<Avx512, kGroups>(state, lanes, count);
}

}  // namespace platform::md5lanes
