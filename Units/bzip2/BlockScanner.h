// Finds the 48-bit markers of a bzip2 stream at any bit offset of arriving bytes: the
// block magic that starts every block and the end marker that closes a stream. A marker
// found this way is only a candidate: the same bits may occur by chance inside
// compressed data, and the decoder must confirm each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace units::bzip2 {

inline constexpr uint64_t kBlockMagic = 0x314159265359;
inline constexpr uint64_t kEndMagic = 0x177245385090;

enum class MagicKind : uint8_t { Block, End };

struct Magic {
  uint64_t bit;  // absolute bit offset of the marker's first bit (most significant first)
  MagicKind kind;
};

// Reads `count` (1..57) bits starting at absolute bit `bit`, most significant first, from
// `data`, whose first byte is absolute byte `base`. Bits beyond `size` read as zero.
uint64_t ReadBits(const uint8_t* data, size_t size, uint64_t base, uint64_t bit, unsigned count);

class BlockScanner {
 public:
  // Reports, in increasing order, every marker that lies wholly within the bytes and
  // starts in a byte not examined before. `data` holds `size` bytes from absolute byte
  // `base` on. Without `finished`, the last bytes wait until more arrive, so that a
  // marker spanning two deliveries is found once.
  void Scan(const uint8_t* data, size_t size, uint64_t base, bool finished, std::vector<Magic>& out);

  // The first absolute byte whose markers have not all been looked for.
  uint64_t next() const { return next_; }

 private:
  uint64_t next_ = 0;
};

}  // namespace units::bzip2
