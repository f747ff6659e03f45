/*
 * Restarts the libbzip2 stream in place, carrying its unread input across the reset.
 */
#include "Units/bzip2/Decompressor.h"

#include <cstdio>
#include <cstdlib>

namespace units::bzip2 {

void Decompressor::Init() {
  End();
  char* next_in = strm.next_in;
  unsigned avail_in = strm.avail_in;
  strm = bz_stream{};
  strm.next_in = next_in;
  strm.avail_in = avail_in;
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
    std::fprintf(stderr, "Assertion failed: BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK\n");
    std::abort();
  }
  // Set only on success, since End frees the stream when live.
  live = true;
}

}  // namespace units::bzip2
