#include "controls/PngPack.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "controls/PackResource.h"
#include "platform/Desktop.h"

namespace controls {
namespace {

constexpr size_t kTrailerSize = 20;
constexpr size_t kRecordSize = sizeof(TEntry);

using Digest = std::array<uint8_t, kTrailerSize>;

bool Sha1(std::span<const uint8_t> data, Digest& digest) {
  unsigned length = 0;
  return EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) == 1 &&
         length == digest.size();
}

TEntry ReadRecord(const uint8_t* at) {
  auto le32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  return TEntry{static_cast<int32_t>(le32(at)), le32(at + 4), static_cast<int32_t>(le32(at + 8))};
}

}  // namespace

TPngPack::TPngPack(std::optional<int> resourceId) { Load(resourceId); }

void TPngPack::Load(std::optional<int> resourceId) {
  if (!resourceId) return;
  const std::optional<std::vector<uint8_t>> resource = FindRcDataResource(*resourceId);
  if (!resource) platform::ExitProcess(1);
  LoadBytes(*resource);
}

void TPngPack::LoadBytes(std::span<const uint8_t> resource) {
  stream_.clear();
  entries_.clear();
  // Too short to carry its digest: as damaged as a wrong digest.
  if (resource.size() < kTrailerSize) platform::ExitProcess(1);

  const size_t payloadSize = resource.size() - kTrailerSize;
  Digest trailer;
  std::copy_n(resource.begin() + payloadSize, kTrailerSize, trailer.begin());
  stream_.resize(payloadSize);
  for (size_t i = 0; i < payloadSize; ++i) stream_[i] = resource[i] ^ trailer[i % kTrailerSize];

  Digest digest;
  if (!Sha1(stream_, digest) || digest != trailer) {
    stream_.clear();
    platform::ExitProcess(1);
  }

  // Walk the directory from its last record back to the one with offset 0. A payload
  // without such a record stops the walk at its start, one without room for a record
  // has no directory at all.
  if (payloadSize < kRecordSize) return;
  size_t position = payloadSize - kRecordSize;
  for (;;) {
    const TEntry entry = ReadRecord(stream_.data() + position);
    entries_.push_back(entry);
    if (entry.offset == 0 || position < kRecordSize) break;
    position -= kRecordSize;
  }
}

void TPngPack::GetImage(int32_t id, TPngImage& image) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [id](const TEntry& entry) { return entry.id == id; });
  if (found == entries_.end()) throw platform::Exception("No such image!");
  // An offset outside the payload leaves no bytes, which the decoder rejects.
  const size_t offset = found->offset >= 0 ? static_cast<size_t>(found->offset) : stream_.size();
  const std::span<const uint8_t> payload(stream_);
  image.LoadFromStream(payload.subspan(std::min(offset, payload.size())));
}

}  // namespace controls
