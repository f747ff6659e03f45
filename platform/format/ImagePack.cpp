/*
 * Writes and reads picture packs. BuildPack checks the pictures, BuildPackPayload lays them out
 * with their directory, and SealPack XORs the result with its own SHA-1 digest and appends that
 * digest. ListPack goes the other way: UnsealPack undoes the XOR, verifies the digest and walks
 * the directory from its end, then ListPack checks the offsets and derives each picture's length
 * from them.
 */
#include "platform/format/ImagePack.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/Endian.h"

namespace platform::imagepack {
namespace {

using Digest = std::array<uint8_t, kDigestSize>;

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

Digest Sha1(std::span<const uint8_t> data) {
  Digest digest{};
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return digest;
}

// PNG integers are big-endian, unlike the pack's own records. The casts come before the shifts
// because a byte of 0x80 or more, promoted to int, would be shifted into the sign bit.
uint32_t LoadBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

}  // namespace

Result<UnsealedPack> UnsealPack(std::span<const uint8_t> resource) {
  if (resource.size() < kDigestSize) return Error{"shorter than its 20-byte digest"};
  UnsealedPack pack;
  const size_t payload_size = resource.size() - kDigestSize;
  const uint8_t* trailer = resource.data() + payload_size;
  pack.payload.resize(payload_size);
  // The trailer is both the key and the checksum, so the payload must be descrambled before it can
  // be verified. Byte 25 is XORed with trailer byte 5.
  for (size_t i = 0; i < payload_size; ++i) pack.payload[i] = resource[i] ^ trailer[i % kDigestSize];
  const Digest digest = Sha1(pack.payload);
  if (std::memcmp(digest.data(), trailer, kDigestSize) != 0) return Error{"digest does not match the content"};

  pack.directoryStart = payload_size;
  // A payload too short for a record still succeeds, with no records; ListPack turns that into an
  // error.
  if (payload_size < kRecordSize) return pack;
  size_t position = payload_size - kRecordSize;
  for (;;) {
    const uint8_t* at = pack.payload.data() + position;
    const Record record{static_cast<int32_t>(LoadLE32(at)), LoadLE32(at + 4), static_cast<int32_t>(LoadLE32(at + 8))};
    pack.records.push_back(record);
    pack.directoryStart = position;
    if (record.offset == 0) {
      pack.foundFirstRecord = true;
      break;
    }
    // Fewer than 12 bytes lie before this record, so another step back would wrap the unsigned
    // position. foundFirstRecord stays false.
    if (position < kRecordSize) break;
    position -= kRecordSize;
  }
  return pack;
}

Result<std::vector<uint8_t>> BuildPackPayload(std::span<const PackImage> images) {
  std::vector<uint8_t> payload;
  std::vector<uint32_t> offsets;
  for (const PackImage& image : images) {
    // Directory space for all the pictures is counted from the first one on, so the finished
    // payload, and with it every offset, stays within int32_t.
    if (payload.size() + image.png.size() + kRecordSize * images.size() >
        static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return Error{"the pictures are too large for one pack"};
    }
    offsets.push_back(static_cast<uint32_t>(payload.size()));
    payload.insert(payload.end(), image.png.begin(), image.png.end());
  }
  for (size_t i = 0; i < images.size(); ++i) {
    AppendLE32(payload, static_cast<uint32_t>(images[i].id));
    AppendLE32(payload, images[i].aux);
    AppendLE32(payload, offsets[i]);
  }
  return payload;
}

std::vector<uint8_t> SealPack(std::span<const uint8_t> payload) {
  // The digest covers the plain payload, because UnsealPack compares it after descrambling.
  const Digest digest = Sha1(payload);
  std::vector<uint8_t> resource(payload.size() + kDigestSize);
  for (size_t i = 0; i < payload.size(); ++i) resource[i] = payload[i] ^ digest[i % kDigestSize];
  std::copy(digest.begin(), digest.end(), resource.begin() + static_cast<std::ptrdiff_t>(payload.size()));
  return resource;
}

// On failure the outputs keep their values, which is how ListPack shows 0 by 0 for bytes that are
// not a PNG. The 24 bytes needed are the signature (8), then length, type, width and height (4
// each).
bool PngSize(std::span<const uint8_t> png, uint32_t& width, uint32_t& height) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 24 || std::memcmp(png.data(), kPngSignature, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  width = LoadBE32(png.data() + 16);
  height = LoadBE32(png.data() + 20);
  return true;
}

Result<std::vector<uint8_t>> BuildPack(const std::vector<Image>& images) {
  if (images.empty()) return Error{"a pack needs at least one picture"};
  std::vector<PackImage> stored;
  for (const Image& image : images) {
    uint32_t w, h;
    if (!PngSize(image.png, w, h)) return Error{"picture " + std::to_string(image.id) + " is not a PNG file"};
    // The byte length in aux lets a reader list the pictures without decoding them.
    stored.push_back({image.id, static_cast<uint32_t>(image.png.size()), image.png});
  }
  return SealPack(TRY(BuildPackPayload(stored)));
}

Result<std::vector<ListedPicture>> ListPack(std::span<const uint8_t> resource) {
  const UnsealedPack pack = TRY(UnsealPack(resource));
  if (pack.records.empty()) return Error{"no room for a directory record"};
  if (!pack.foundFirstRecord) return Error{"directory has no record with offset 0"};
  // This must precede the length calculation below: an offset at or past directoryStart would make
  // the subtraction wrap and the subspan leave the payload.
  for (const Record& r : pack.records) {
    if (r.offset < 0 || static_cast<size_t>(r.offset) >= pack.directoryStart) {
      return Error{"picture " + std::to_string(r.id) + " lies outside the pictures"};
    }
  }
  std::vector<ListedPicture> pictures;
  // The walk collected the records last to first, so going through them in reverse restores
  // storage order.
  for (auto r = pack.records.rbegin(); r != pack.records.rend(); ++r) {
    ListedPicture picture{*r};
    size_t end = pack.directoryStart;
    for (const Record& other : pack.records) {
      // Only larger offsets count, so records that share an offset get the same length. Offsets 0,
      // 100 and 250 with the directory at 400 give lengths 100, 150 and 150.
      if (other.offset > r->offset) end = std::min(end, static_cast<size_t>(other.offset));
    }
    picture.bytes = end - static_cast<size_t>(r->offset);
    PngSize(std::span(pack.payload).subspan(static_cast<size_t>(r->offset), picture.bytes), picture.width,
            picture.height);
    pictures.push_back(picture);
  }
  return pictures;
}

}  // namespace platform::imagepack
