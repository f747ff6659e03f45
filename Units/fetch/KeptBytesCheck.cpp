/*
 * Restores the saved SHA-256 state to get the digest that a PrefixCheck must reproduce, then folds
 * its four outcomes into three.
 */
#include "Units/fetch/KeptBytesCheck.h"

#include <utility>

#include "platform/digest/Sha256.h"

namespace units {

std::optional<KeptBytesCheck> KeptBytesCheck::Start(platform::FileHandle file, const ResumePoint& from,
                                                    std::function<bool()> stopRequested) {
  const std::optional<platform::Sha256> saved = platform::Sha256::Restore(from.sha256State);
  if (!saved) return std::nullopt;
  // The cast needs from.written to be zero or more; a negative count would become huge.
  return KeptBytesCheck(std::make_unique<PrefixCheck>(std::move(file), static_cast<uint64_t>(from.written),
                                                      saved->Peek(), std::move(stopRequested), from.sha256Marks));
}

KeptBytesCheck::Outcome KeptBytesCheck::Finish() {
  switch (check_->Wait()) {
    case PrefixCheck::Outcome::Matches: return Outcome::Kept;
    case PrefixCheck::Outcome::Stopped: return Outcome::Stopped;
    // Bytes that cannot be read back must not pass as Kept.
    case PrefixCheck::Outcome::Differs:
    case PrefixCheck::Outcome::Unreadable: break;
  }
  return Outcome::Differs;
}

}  // namespace units
