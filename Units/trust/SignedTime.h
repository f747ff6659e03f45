// The newest signed time this installation has accepted: the time in the trusted comment
// of the newest signed update list a run has accepted, kept beside data.dat so that an
// older list, validly signed but replayed, is refused. 8 bytes, Unix seconds, lowest
// byte first; replaced atomically.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Status.h"

namespace units {

// The record's path: beside the state cache at `stateCachePath`.
std::string SignedTimePath(const std::string& stateCachePath);

// 0 when there is no record. An error when it exists but cannot be read or is not
// 8 bytes long: without it older lists could not be told apart.
platform::Result<uint64_t> ReadSignedTime(const std::string& path);

// Creates the record's folder when it is missing.
platform::Status WriteSignedTime(const std::string& path, uint64_t seconds);

}  // namespace units
