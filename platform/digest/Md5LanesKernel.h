// The MD5 block function over vectors of independent lanes: every 32-bit element of a
// register belongs to one stream, so one pass of the 64 steps advances all of them by a
// block. Several groups of such vectors go through each step together (Compress's
// kGroups), since one group alone leaves the vector units waiting on its chain. Included only by the translation units that build one kernel each for an
// instruction set (Md5LanesAvx2.cpp, Md5LanesAvx512.cpp); each defines the vector type
// `V`:
//
//   struct V {
//     using Reg = ...;                               // one word of every lane
//     static constexpr size_t kLanes;
//     static Reg Load(const uint32_t* words);        // kLanes consecutive words
//     static void Store(uint32_t* words, Reg r);
//     static Reg Add(Reg a, Reg b);
//     template <int kShift> static Reg Rotl(Reg a);
//     static Reg F(Reg b, Reg c, Reg d);             // MD5's four round functions
//     static Reg G(Reg b, Reg c, Reg d);
//     static Reg H(Reg b, Reg c, Reg d);
//     static Reg I(Reg b, Reg c, Reg d);
//     // Word j of block `block` of every lane into words[j * kLanes + lane], j < 16.
//     static void Transpose(const uint8_t* const* lanes, size_t block, uint32_t* words);
//   };
//
// Nothing from the standard library is used here: these units are built for an
// instruction set the rest of the program may not assume, and an inline function shared
// with other units could be linked in from the wrong one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::md5lanes {

// RFC 1321: the additive constants, the rotation of each step and the message word it
// takes.
inline constexpr uint32_t kAdd[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

inline constexpr int kRotation[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// kAdd with each constant repeated for every lane: the steps add them straight from
// memory, instead of moving each through a general register into a vector.
template <size_t kLanes>
struct LaneConstants {
  alignas(64) uint32_t words[64][kLanes];
  constexpr LaneConstants() : words{} {
    for (int step = 0; step < 64; ++step) {
      for (size_t lane = 0; lane < kLanes; ++lane) words[step][lane] = kAdd[step];
    }
  }
};
template <size_t kLanes>
inline constexpr LaneConstants<kLanes> kLaneConstants{};

constexpr int MessageWord(int step) {
  switch (step / 16) {
    case 0: return step;
    case 1: return (5 * step + 1) % 16;
    case 2: return (3 * step + 5) % 16;
    default: return (7 * step) % 16;
  }
}

// a = b + ((a + f(b, c, d) + K + M) <<< s), for step kStep, in each of kGroups
// independent groups of lanes. One group's steps wait on each other; the groups'
// steps do not, so the core runs them side by side.
template <class V, int kGroups, int kStep>
inline __attribute__((always_inline)) void Step(typename V::Reg* a, const typename V::Reg* b,
                                                const typename V::Reg* c, const typename V::Reg* d,
                                                const uint32_t* words, const uint32_t* constants) {
  const typename V::Reg k = V::Load(constants + kStep * V::kLanes);
#pragma GCC unroll 4
  for (int g = 0; g < kGroups; ++g) {
    typename V::Reg f;
    if constexpr (kStep < 16) {
      f = V::F(b[g], c[g], d[g]);
    } else if constexpr (kStep < 32) {
      f = V::G(b[g], c[g], d[g]);
    } else if constexpr (kStep < 48) {
      f = V::H(b[g], c[g], d[g]);
    } else {
      f = V::I(b[g], c[g], d[g]);
    }
    const typename V::Reg m = V::Load(words + (g * 16 + MessageWord(kStep)) * V::kLanes);
    // a + M + K does not wait for the step before; only f and the rest do.
    const typename V::Reg sum = V::Add(f, V::Add(a[g], V::Add(m, k)));
    a[g] = V::Add(b[g], V::template Rotl<kRotation[kStep / 16][kStep % 4]>(sum));
  }
}

// Four steps, the registers' roles turning once round.
template <class V, int kGroups, int kFirst>
inline __attribute__((always_inline)) void FourSteps(typename V::Reg* a, typename V::Reg* b, typename V::Reg* c,
                                                     typename V::Reg* d, const uint32_t* words,
                                                     const uint32_t* constants) {
  Step<V, kGroups, kFirst + 0>(a, b, c, d, words, constants);
  Step<V, kGroups, kFirst + 1>(d, a, b, c, words, constants);
  Step<V, kGroups, kFirst + 2>(c, d, a, b, words, constants);
  Step<V, kGroups, kFirst + 3>(b, c, d, a, words, constants);
}

template <class V, int kGroups, int... kFirst>
inline __attribute__((always_inline)) void AllSteps(typename V::Reg* a, typename V::Reg* b, typename V::Reg* c,
                                                    typename V::Reg* d, const uint32_t* words,
                                                    const uint32_t* constants) {
  (FourSteps<V, kGroups, kFirst>(a, b, c, d, words, constants), ...);
}

// Advances every lane by `count` blocks; the kernel has kGroups * V::kLanes lanes. state
// holds the chaining words A, B, C, D of all lanes, word-major (state[w * lanes + lane]);
// lane i reads count * 64 bytes from lanes[i].
template <class V, int kGroups>
void Compress(uint32_t* state, const uint8_t* const* lanes, size_t count) {
  using Reg = typename V::Reg;
  constexpr size_t kAll = kGroups * V::kLanes;
  alignas(64) uint32_t words[16 * kAll];
  // Hidden from the optimiser, which would otherwise fold the table back into immediate
  // constants and move each one into a vector at every step.
  const uint32_t* constants = &kLaneConstants<V::kLanes>.words[0][0];
  asm("" : "+r"(constants));
  Reg a[kGroups], b[kGroups], c[kGroups], d[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    a[g] = V::Load(state + 0 * kAll + g * V::kLanes);
    b[g] = V::Load(state + 1 * kAll + g * V::kLanes);
    c[g] = V::Load(state + 2 * kAll + g * V::kLanes);
    d[g] = V::Load(state + 3 * kAll + g * V::kLanes);
  }
  for (size_t block = 0; block < count; ++block) {
    for (int g = 0; g < kGroups; ++g) V::Transpose(lanes + g * V::kLanes, block, words + g * 16 * V::kLanes);
    Reg a0[kGroups], b0[kGroups], c0[kGroups], d0[kGroups];
    for (int g = 0; g < kGroups; ++g) {
      a0[g] = a[g];
      b0[g] = b[g];
      c0[g] = c[g];
      d0[g] = d[g];
    }
    AllSteps<V, kGroups, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60>(a, b, c, d, words, constants);
    for (int g = 0; g < kGroups; ++g) {
      a[g] = V::Add(a[g], a0[g]);
      b[g] = V::Add(b[g], b0[g]);
      c[g] = V::Add(c[g], c0[g]);
      d[g] = V::Add(d[g], d0[g]);
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    V::Store(state + 0 * kAll + g * V::kLanes, a[g]);
    V::Store(state + 1 * kAll + g * V::kLanes, b[g]);
    V::Store(state + 2 * kAll + g * V::kLanes, c[g]);
    V::Store(state + 3 * kAll + g * V::kLanes, d[g]);
  }
}

}  // namespace platform::md5lanes
