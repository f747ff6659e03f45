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

// What lies at the record's path.
struct SignedTimeRecord {
  uint64_t seconds = 0;  // 0 when there is no record, or a damaged one
  // Not empty when something is there that is no record (not 8 bytes long, not a
  // file): what is wrong with it. Its time is then unknown.
  std::string damage;
};

// No record reads as 0. An error only when something is there that cannot be read (the
// errno says why); it is never waited for (a FIFO there is damage, not a record).
platform::Result<SignedTimeRecord> ReadSignedTime(const std::string& path);

// Creates the record's folder when it is missing. The error's context is the path that
// could not be made or written, its errno why.
platform::Status WriteSignedTime(const std::string& path, uint64_t seconds);

}  // namespace units
