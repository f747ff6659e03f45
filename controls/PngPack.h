// The launcher's image pack (format and reader in platform/ImagePack.h), decoded with
// the window toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "controls/toolkit/Graphics.h"
#include "platform/format/ImagePack.h"
#include "platform/Status.h"

namespace controls {

// One directory record, as stored.
using TEntry = platform::imagepack::Record;

class TPngPack {
 public:
  // An empty pack; Load or LoadBytes fills it.
  TPngPack() = default;

  // Reads, descrambles, checks and indexes the RT_RCDATA resource with that identifier.
  // No identifier: nothing happens, the pack keeps what it holds. Fails for a missing
  // resource or one whose digest does not match, leaving the pack empty: the launcher
  // cannot work with a damaged executable, and its program entry ends it.
  platform::Status Load(std::optional<int> resourceId);
  // The same for resource bytes already in memory.
  platform::Status LoadBytes(std::span<const uint8_t> resource);

  // Decodes the image filed under id into image. When several records carry id, the
  // one stored last wins. Raises platform::Exception "No such image! (identifier ID)"
  // when no record does, and EPngError when the record's data is not a PNG file; image is then left
  // as it was.
  void GetImage(int32_t id, TPngImage& image) const;

  // The directory, last stored record first.
  const std::vector<TEntry>& entries() const { return entries_; }

 private:
  std::vector<uint8_t> stream_;  // the plain payload, directory included
  std::vector<TEntry> entries_;
};

}  // namespace controls
