// Where the image pack comes from: the RT_RCDATA resources of the launcher executable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace controls {

// The bytes of the executable's RT_RCDATA resource with the given integer identifier,
// or nothing when the executable carries no such resource. The bytes stay valid for
// the life of the process.
std::optional<std::span<const uint8_t>> FindRcDataResource(int id);

}  // namespace controls
