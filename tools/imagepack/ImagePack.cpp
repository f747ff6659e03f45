/*
 * Packs PNG pictures into one binary resource and reads such a resource back into a listing. The
 * payload is the pictures end to end, followed by one directory record for each; sealing XORs it
 * with its own SHA-1 digest and appends the digest. ReadPack undoes this in reverse order and
 * checks the digest before it looks at any record. The building side reports bad input by
 * exceptions, the reading side through the error text of the listing.
 */
#include "tools/imagepack/ImagePack.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace imagepack {
namespace {

constexpr size_t kDigestSize = SHA_DIGEST_LENGTH;  // 20
// Three little-endian 32-bit values: id, aux and offset.
constexpr size_t kRecordSize = 12;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The casts come before the shifts because a byte is promoted to signed int, where shifting 0x80
// or more by 24 would reach the sign bit.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t GetBig32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The 24 bytes are 8 of signature, 4 of length, 4 of type and 4 each for width and height, which
// PNG stores big-endian. On failure the two outputs are left untouched.
bool PngSize(std::span<const uint8_t> png, uint32_t& width, uint32_t& height) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 24 || std::memcmp(png.data(), kPngSignature, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  width = GetBig32(png.data() + 16);
  height = GetBig32(png.data() + 20);
  return true;
}

std::vector<uint8_t> BuildPackPayload(std::span<const PackImage> images) {
  std::vector<uint8_t> payload;
  std::vector<uint32_t> offsets;
  for (const PackImage& image : images) {
    // Checked before each picture is added, with the room for the whole directory counted in. The
    // limit is that of a signed 32-bit value because ReadPack reads offsets as signed.
    if (payload.size() + image.png.size() + kRecordSize * images.size() >
        static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("the pictures are too large for one pack");
    }
    offsets.push_back(static_cast<uint32_t>(payload.size()));
    payload.insert(payload.end(), image.png.begin(), image.png.end());
  }
  // Pictures of 100 and 50 bytes get offsets 0 and 100; their records start at 150 and the payload
  // ends at 174.
  for (size_t i = 0; i < images.size(); ++i) {
    Put32(payload, static_cast<uint32_t>(images[i].id));
    Put32(payload, images[i].aux);
    Put32(payload, offsets[i]);
  }
  return payload;
}

std::vector<uint8_t> SealPack(std::span<const uint8_t> payload) {
  uint8_t digest[kDigestSize];
  SHA1(payload.data(), payload.size(), digest);
  std::vector<uint8_t> resource(payload.size() + kDigestSize);
  // The digest is of the plain payload, so it must be taken before this step. It repeats every 20
  // bytes: byte 20 is combined with digest byte 0 again.
  for (size_t i = 0; i < payload.size(); ++i) resource[i] = payload[i] ^ digest[i % kDigestSize];
  std::copy(digest, digest + kDigestSize, resource.begin() + static_cast<std::ptrdiff_t>(payload.size()));
  return resource;
}

std::vector<uint8_t> BuildPack(const std::vector<Image>& images) {
  // Without a picture there would be no record with offset 0, which ReadPack needs to find the
  // start of the directory.
  if (images.empty()) throw std::invalid_argument("a pack needs at least one picture");
  std::vector<PackImage> stored;
  for (const Image& image : images) {
    uint32_t w, h;
    if (!PngSize(image.png, w, h)) {
      throw std::invalid_argument("picture " + std::to_string(image.id) + " is not a PNG file");
    }
    // The byte length in aux lets a reader list the pictures without decoding them.
    stored.push_back({image.id, static_cast<uint32_t>(image.png.size()), image.png});
  }
  try {
    return SealPack(BuildPackPayload(stored));
  } catch (const std::length_error&) {
    throw std::invalid_argument("the pictures are too large for one pack");
  }
}

Listing ReadPack(std::span<const uint8_t> resource) {
  Listing listing;
  if (resource.size() < kDigestSize) {
    listing.error = "shorter than its 20-byte digest";
    return listing;
  }
  const size_t payload_size = resource.size() - kDigestSize;
  const uint8_t* trailer = resource.data() + payload_size;
  std::vector<uint8_t> payload(resource.begin(), resource.begin() + static_cast<ptrdiff_t>(payload_size));
  // XOR with the same bytes restores the plain payload, which is what the digest was taken of.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= trailer[i % kDigestSize];
  uint8_t digest[kDigestSize];
  SHA1(payload.data(), payload.size(), digest);
  if (std::memcmp(digest, trailer, kDigestSize) != 0) {
    listing.error = "digest does not match the content";
    return listing;
  }
  if (payload_size < kRecordSize) {
    listing.error = "no room for a directory record";
    return listing;
  }
  // From the last record backwards to the one with offset 0; never before the start.
  std::vector<Record> reversed;
  // No record count is stored, so the directory is read from its end. With the 100 and 50 byte
  // pictures, the record at 162 has offset 100 and the one at 150 has offset 0, which ends the
  // search.
  size_t pos = payload_size - kRecordSize;
  for (;;) {
    const uint8_t* r = payload.data() + pos;
    Record record;
    record.id = static_cast<int32_t>(Get32(r));
    record.aux = Get32(r + 4);
    record.offset = static_cast<int32_t>(Get32(r + 8));
    reversed.push_back(record);
    if (record.offset == 0) break;
    // pos is unsigned, so another step back from here would wrap round to a huge position.
    if (pos < kRecordSize) {
      listing.error = "directory has no record with offset 0";
      return listing;
    }
    pos -= kRecordSize;
  }
  const size_t directory_start = pos;
  for (const Record& r : reversed) {
    // Every offset must fall before the directory; the size subtraction and the subspan below
    // depend on it.
    if (r.offset < 0 || static_cast<size_t>(r.offset) >= directory_start) {
      listing.error = "picture " + std::to_string(r.id) + " lies outside the pictures";
      return listing;
    }
  }
  listing.records.assign(reversed.rbegin(), reversed.rend());
  for (Record& r : listing.records) {
    // Sizes follow from the next larger offset, or the directory start for the last picture: 100 -
    // 0 = 100 and 150 - 100 = 50. Records that share an offset get the same size.
    size_t end = directory_start;
    for (const Record& other : listing.records) {
      if (other.offset > r.offset) end = std::min(end, static_cast<size_t>(other.offset));
    }
    r.bytes = end - static_cast<size_t>(r.offset);
    // The result is ignored on purpose of listing: a picture without a PNG header stays in the
    // list, and its width and height are not set here.
    PngSize(std::span(payload).subspan(static_cast<size_t>(r.offset), r.bytes), r.width, r.height);
  }
  return listing;
}

}  // namespace imagepack
