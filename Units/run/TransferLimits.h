// The bounds every transfer of a run keeps to: connecting, stalling, the pauses before a
// large file's transfer is asked again, and how long the update list and its signature
// may take.
#pragma once

#include <chrono>
#include <cstdint>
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
  // The update list and its signature are small and come before anything else: a server
  // that keeps sending them, however slowly, must not hold the run for ever. Each must be
  // whole within its time, redirects included; and once listRateGrace has passed, the
  // list must have come at listMinimumRate bytes a second on average at least.
  std::chrono::seconds listTimeLimit{600};
  std::chrono::seconds signatureTimeLimit{60};
  int64_t listMinimumRate = 1000;
  std::chrono::seconds listRateGrace{60};
};

}  // namespace units
