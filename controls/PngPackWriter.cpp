/*
 * Builds a pack in two steps: BuildPackPayload lays out the images and their directory, and
 * SealPack scrambles that payload and appends the digest needed to restore it.
 */
#include "controls/PngPackWriter.h"

#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

namespace controls {
namespace {

// Lowest byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

std::vector<uint8_t> BuildPackPayload(std::span<const PackImage> images) {
  std::vector<uint8_t> payload;
  std::vector<uint32_t> offsets;
  for (const PackImage& image : images) {
    // Checked before each image is added, because the reader takes offsets as signed 32-bit
    // values.
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("image pack larger than 2 GiB");
    }
    offsets.push_back(static_cast<uint32_t>(payload.size()));
    payload.insert(payload.end(), image.png.begin(), image.png.end());
  }
  for (size_t i = 0; i < images.size(); ++i) {
    PutLe32(payload, static_cast<uint32_t>(images[i].id));
    PutLe32(payload, images[i].aux);
    PutLe32(payload, offsets[i]);
  }
  return payload;
}

std::vector<uint8_t> SealPack(std::span<const uint8_t> payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(payload.data(), payload.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    throw std::runtime_error("SHA-1 failed");
  }
  std::vector<uint8_t> resource(payload.size() + length);
  // The digest of the plain payload repeats as the key, so byte 25 uses digest byte 5; the same
  // XOR restores it.
  for (size_t i = 0; i < payload.size(); ++i) resource[i] = payload[i] ^ digest[i % length];
  std::copy(digest, digest + length, resource.begin() + static_cast<std::ptrdiff_t>(payload.size()));
  return resource;
}

}  // namespace controls
