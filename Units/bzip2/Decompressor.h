// One libbzip2 decompressor, owned: the reference decoder that our own decoders hand
// over to when a stream does not decode as expected, so that it ends as libbzip2 ends it.
#pragma once

#include <bzlib.h>

namespace units::bzip2 {

// It must not move while live (libbzip2 keeps its address).
struct Decompressor {
  bz_stream strm{};
  bool live = false;

  Decompressor() = default;
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor() { End(); }

  // A fresh stream; the input not taken in yet stays. Only running out of memory can
  // make libbzip2 refuse, and then nothing can go on: it aborts.
  void Init();
  void End() {
    if (live) BZ2_bzDecompressEnd(&strm);
    live = false;
  }
};

}  // namespace units::bzip2
