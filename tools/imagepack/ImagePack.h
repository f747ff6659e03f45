// The image pack resource: complete PNG files back to back, then a directory of 12-byte
// records (i32 id, u32 aux, i32 offset; little-endian) in storage order, the first with
// offset 0; the whole payload XORed with, and followed by, its 20-byte SHA-1 digest.
// This writer stores each picture's byte length in aux.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace imagepack {

struct Image {
  int32_t id = 0;
  std::vector<uint8_t> png;
};

// One directory record's picture, as stored.
struct PackImage {
  int32_t id;
  uint32_t aux;
  std::vector<uint8_t> png;  // a complete PNG file (tests may store other bytes)
};

// The plain payload: the pictures back to back from position 0, then one directory
// record for each, in the same order. Throws std::length_error past 32-bit offsets.
std::vector<uint8_t> BuildPackPayload(std::span<const PackImage> images);

// The stored resource: the payload scrambled with its SHA-1 digest, then the digest.
std::vector<uint8_t> SealPack(std::span<const uint8_t> payload);

// Width and height from a PNG's header; false when the bytes do not start like a PNG.
bool PngSize(std::span<const uint8_t> png, uint32_t& width, uint32_t& height);

// The resource bytes of a pack holding the images in the given order. Throws
// std::invalid_argument for an empty list, a picture that is not a PNG, or a payload
// too large for 32-bit offsets.
std::vector<uint8_t> BuildPack(const std::vector<Image>& images);

struct Record {
  int32_t id = 0;
  uint32_t aux = 0;
  int32_t offset = 0;
  uint64_t bytes = 0;  // up to the next picture or the directory
  uint32_t width = 0, height = 0;  // 0 when the bytes at offset are not a PNG
};

struct Listing {
  std::string error;            // empty when the pack is sound
  std::vector<Record> records;  // storage order
};

// Checks the digest and walks the directory backwards as the launcher does; a damaged
// pack gives an error text and no records.
Listing ReadPack(std::span<const uint8_t> resource);

}  // namespace imagepack
