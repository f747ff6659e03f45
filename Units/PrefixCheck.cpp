#include "Units/PrefixCheck.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace units {
namespace {

// Small enough that a piece read back stays in the core's cache while it is hashed.
constexpr size_t kPieceSize = 256 << 10;

}  // namespace

PrefixCheck::PrefixCheck(platform::FileHandle file, uint64_t length, const platform::Sha256Digest& expected,
                         std::function<bool()> stopRequested)
    : file_(std::move(file)),
      length_(length),
      expected_(expected),
      stopRequested_(std::move(stopRequested)),
      reader_([this](std::stop_token stop) {
        const Outcome outcome = Read(stop);
        {
          std::lock_guard lock(mutex_);
          outcome_ = outcome;
        }
        ended_.notify_all();
      }) {}

// std::jthread asks its thread to stop and joins it.
PrefixCheck::~PrefixCheck() = default;

PrefixCheck::Outcome PrefixCheck::Read(const std::stop_token& stop) {
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(kPieceSize, std::max<uint64_t>(length_, 1))));
  platform::Sha256 sha256;
  for (uint64_t at = 0; at < length_;) {
    if (stop.stop_requested() || (stopRequested_ && stopRequested_())) return Outcome::Stopped;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length_ - at));
    const platform::Result<size_t> got = file_.ReadAt(buffer.data(), want, at);
    if (!got || *got == 0) return Outcome::Unreadable;  // an error, or the file ends early
    sha256.Update(buffer.data(), *got);
    at += *got;
  }
  return sha256.Final() == expected_ ? Outcome::Matches : Outcome::Differs;
}

PrefixCheck::Outcome PrefixCheck::Wait() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return outcome_.has_value(); });
  return *outcome_;
}

bool PrefixCheck::Failed() const {
  std::lock_guard lock(mutex_);
  return outcome_ == Outcome::Differs || outcome_ == Outcome::Unreadable;
}

}  // namespace units
