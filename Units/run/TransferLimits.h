// The bounds every transfer of a run keeps to: connecting, stalling, and the pauses
// before a large file's transfer is asked again.
#pragma once

#include <chrono>
#include <vector>

namespace units {

struct TransferLimits {
  long connectTimeoutSeconds = 30;
  // A transfer that receives no byte for this long fails.
  long stallSeconds = 60;
  // A large file's transfer that fails (a reset, a stall, a cut) is asked again after
  // each of these pauses in turn, continuing where it stopped; then it has failed.
  std::vector<std::chrono::milliseconds> retryPauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                     std::chrono::seconds(4), std::chrono::seconds(8)};
};

}  // namespace units
