#include "controls/PackResource.h"

namespace controls {

// The executable does not carry a resource archive yet; until it does, every lookup
// finds nothing and a pack must be loaded from bytes (TPngPack::LoadBytes).
std::optional<std::span<const uint8_t>> FindRcDataResource(int) { return std::nullopt; }

}  // namespace controls
