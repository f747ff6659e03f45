#include "Units/fetch/Sha256Check.h"

#include <utility>

namespace units {

Sha256Check::Sha256Check(const std::optional<platform::Sha256Digest>& listed, bool always) : listed_(listed) {
  if (listed_ || always) sha256_.emplace();
}

bool Sha256Check::Matches() {
  if (!sha256_) return true;
  const platform::Sha256Digest digest = sha256_->Final();
  return !listed_ || digest == *listed_;
}

bool Sha256Check::GoOnFrom(const platform::Sha256State& state, uint64_t taken) {
  std::optional<platform::Sha256> restored = platform::Sha256::Restore(state);
  if (!restored || restored->BytesTaken() != taken) return false;
  sha256_ = std::move(*restored);
  return true;
}

}  // namespace units
