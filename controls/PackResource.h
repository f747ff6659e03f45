// Where the image pack comes from: the RT_RCDATA resources of the launcher executable.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace controls {

// The bytes of the executable's RT_RCDATA resource with the given integer identifier,
// or nothing when the executable carries no such resource or it cannot be read.
std::optional<std::vector<uint8_t>> FindRcDataResource(int id);

}  // namespace controls
