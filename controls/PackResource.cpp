#include "controls/PackResource.h"

#include <limits>

#include "platform/format/Resources.h"

namespace controls {

std::optional<std::vector<uint8_t>> FindRcDataResource(int id) {
  // Resource identifiers are 16-bit; anything else cannot name a resource.
  if (id < 0 || id > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  return platform::LoadModuleResource(platform::ResourceType::RcData, static_cast<uint16_t>(id));
}

}  // namespace controls
