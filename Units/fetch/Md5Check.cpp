/*
 * Restores a saved MD5 state into a local first, so md5_ changes only after both checks pass.
 */
#include "Units/fetch/Md5Check.h"

#include <optional>
#include <utility>

namespace units {

bool Md5Check::GoOnFrom(const platform::Md5State& state, uint64_t taken) {
  std::optional<platform::Md5> restored = platform::Md5::Restore(state);
  if (!restored || restored->BytesTaken() != taken) return false;
  md5_ = std::move(*restored);
  return true;
}

}  // namespace units
