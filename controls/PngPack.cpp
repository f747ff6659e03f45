#include "controls/PngPack.h"

#include <algorithm>
#include <string>

#include "controls/PackResource.h"

namespace controls {

platform::Status TPngPack::Load(std::optional<int> resourceId) {
  if (!resourceId) return {};
  const std::optional<std::vector<uint8_t>> resource = FindRcDataResource(*resourceId);
  if (!resource) {
    stream_.clear();
    entries_.clear();
    return platform::Error{"the image pack (resource " + std::to_string(*resourceId) + ") is missing"};
  }
  return LoadBytes(*resource);
}

platform::Status TPngPack::LoadBytes(std::span<const uint8_t> resource) {
  stream_.clear();
  entries_.clear();
  // A resource too short for its digest or whose digest does not match.
  auto pack = platform::imagepack::UnsealPack(resource);
  if (!pack) return platform::Error{"the image pack is damaged"};
  stream_ = std::move(pack->payload);
  entries_ = std::move(pack->records);
  return {};
}

void TPngPack::GetImage(int32_t id, TPngImage& image) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [id](const TEntry& entry) { return entry.id == id; });
  if (found == entries_.end()) {
    // The identifier tells an admin which picture the pack lacks.
    throw platform::Exception("No such image! (identifier " + std::to_string(id) + ")");
  }
  // An offset outside the payload leaves no bytes, which the decoder rejects.
  const size_t offset = found->offset >= 0 ? static_cast<size_t>(found->offset) : stream_.size();
  const std::span<const uint8_t> payload(stream_);
  image.LoadFromStream(payload.subspan(std::min(offset, payload.size())));
}

}  // namespace controls
