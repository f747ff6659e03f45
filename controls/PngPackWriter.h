// Writes image packs in the form that TPngPack reads: for tools that produce a pack and
// for tests that need one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace controls {

struct PackImage {
  int32_t id;
  uint32_t aux;
  std::vector<uint8_t> png;  // a complete PNG file
};

// The plain payload: the images back to back from position 0, then one directory
// record for each, in the same order. The first image must not be empty, so that its
// record is the only one with offset 0.
std::vector<uint8_t> BuildPackPayload(std::span<const PackImage> images);

// The stored resource: the payload scrambled with its SHA-1 digest, then the digest.
std::vector<uint8_t> SealPack(std::span<const uint8_t> payload);

}  // namespace controls
