// The file size the list gives an entry ("usize") bounds what its stream may decode to:
// a small stream that expands far past it (a decompression bomb) is stopped at that size,
// whatever its digest would say. It counts the entry's decoded bytes; an entry listed
// without a size (negative) has no bound.
#pragma once

#include <cstddef>
#include <cstdint>

namespace units {

class SizeBound {
 public:
  explicit SizeBound(int64_t listed) : listed_(listed) {}

  // Counts `size` more decoded bytes: false once the count passes the bound.
  bool Take(size_t size) {
    taken_ += static_cast<int64_t>(size);
    return listed_ < 0 || taken_ <= listed_;
  }
  // A continued file: the count goes on from its `kept` bytes. False when they already
  // pass the bound.
  bool GoOnFrom(int64_t kept);
  // Decoded bytes counted so far.
  int64_t Taken() const { return taken_; }
  int64_t Listed() const { return listed_; }

 private:
  int64_t listed_;
  int64_t taken_ = 0;
};

}  // namespace units
