// Feeds arbitrary bytes to the chunk index reader. An index it accepts must describe
// blocks that tile the file and the stream exactly, and must write back to the same bytes;
// anything else is a finding.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "Units/chunks/ChunkIndex.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Result<units::chunks::ChunkIndex> index = units::chunks::ReadChunkIndex(std::span(data, size));
  if (!index) return 0;
  uint64_t offset = 0;
  uint64_t bit = 32;
  for (const units::chunks::IndexBlock& block : index->blocks) {
    Check(block.offset == offset && block.bitOffset == bit);
    Check(block.length >= 1 && block.length <= index->chunking.maxLength);
    offset += block.length;
    bit += block.bitLength;
  }
  Check(offset == index->uncompressedSize);
  Check(bit + 80 <= index->compressedSize * 8 && index->compressedSize * 8 < bit + 88);
  platform::Result<std::string> written = units::chunks::WriteChunkIndex(*index);
  Check(written.ok() && *written == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
