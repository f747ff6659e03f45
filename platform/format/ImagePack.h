// The image pack: PNG pictures filed under signed 32-bit identifiers, stored in one
// resource of the launcher. This file is the one reader and writer of the format; the
// launcher's controls and the imagepack and stampwright programs all use it.
//
// Stored resource:
//
//   scrambled payload (P bytes) | SHA-1 of the plain payload (20 bytes)
//
// where stored byte i = plain byte i XOR digest[i mod 20]. The plain payload holds the
// PNG files back to back from position 0, followed by a directory of 12-byte records
// (i32 id, u32 aux, i32 offset; little-endian) that ends at the payload's end, in storage
// order. The first record carries offset 0 and is the only one that does; a reader walks
// the directory backwards from the last record until that one. aux is not interpreted
// by the launcher; imagepack stores each picture's byte length there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Status.h"

namespace platform::imagepack {

inline constexpr size_t kDigestSize = 20;
inline constexpr size_t kRecordSize = 12;

struct Record {
  int32_t id = 0;
  uint32_t aux = 0;
  int32_t offset = 0;
};

// A pack whose digest matched.
struct UnsealedPack {
  std::vector<uint8_t> payload;  // the plain payload, directory included
  // The directory as walked: last stored record first. The walk ends at the record with
  // offset 0 or, when none has it, at the last record that fits before the payload's
  // start; a payload shorter than one record has no records.
  std::vector<Record> records;
  bool foundFirstRecord = false;  // the walk ended at a record with offset 0
  size_t directoryStart = 0;      // position of the last record walked
};

// Descrambles and checks the digest. Errors: "shorter than its 20-byte digest",
// "digest does not match the content". Offsets are not checked against the payload.
Result<UnsealedPack> UnsealPack(std::span<const uint8_t> resource);

// --- Writing -----------------------------------------------------------------------

// One picture as stored.
struct PackImage {
  int32_t id;
  uint32_t aux;
  std::vector<uint8_t> png;  // a complete PNG file (tests may store other bytes)
};

// The plain payload: the pictures back to back from position 0, then one directory
// record for each, in the same order. Fails when an offset would pass 31 bits.
Result<std::vector<uint8_t>> BuildPackPayload(std::span<const PackImage> images);

// The stored resource: the payload scrambled with its SHA-1 digest, then the digest.
std::vector<uint8_t> SealPack(std::span<const uint8_t> payload);

struct Image {
  int32_t id = 0;
  std::vector<uint8_t> png;
};

// The resource bytes of a pack holding the images in the given order, each picture's
// byte length in aux. Errors: an empty list, a picture that is not a PNG, a payload too
// large for 32-bit offsets.
Result<std::vector<uint8_t>> BuildPack(const std::vector<Image>& images);

// --- Listing -----------------------------------------------------------------------

// Width and height from a PNG's header; false when the bytes do not start like a PNG.
bool PngSize(std::span<const uint8_t> png, uint32_t& width, uint32_t& height);

struct ListedPicture {
  Record record;
  uint64_t bytes = 0;              // up to the next picture or the directory
  uint32_t width = 0, height = 0;  // 0 when the bytes at offset are not a PNG
};

// A strict reading for tools: besides a matching digest, the directory must have room
// for a record, end at a record with offset 0, and every offset must lie among the
// pictures. Pictures in storage order.
Result<std::vector<ListedPicture>> ListPack(std::span<const uint8_t> resource);

}  // namespace platform::imagepack
