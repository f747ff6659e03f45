/*
 * Checks a file's first bytes against saved SHA-256 states on a background thread. The constructor
 * starts that thread, which runs Read; Read cuts the bytes into pieces at the marks and shares
 * them among helper threads, and ReadPiece hashes one piece at a time. The combined result is
 * stored once in outcome_ under mutex_, where Wait blocks for it and Failed peeks at it.
 */
#include "Units/resume/PrefixCheck.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/Thread.h"

namespace units {
namespace {

// Small enough that a piece read back stays in the core's cache while it is hashed.
constexpr size_t kPieceSize = 256 << 10;

}  // namespace

PrefixCheck::PrefixCheck(platform::FileHandle file, uint64_t length, const platform::Sha256Digest& expected,
                         std::function<bool()> stopRequested, std::vector<platform::Sha256State> marks)
    : file_(std::move(file)),
      length_(length),
      expected_(expected),
      stopRequested_(std::move(stopRequested)),
      marks_(std::move(marks)),
      reader_([this](std::stop_token stop) {
        // Runs without mutex_ held, so Failed() can answer at once while the reading goes on.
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
  // The pieces: from byte 0 to the first mark, from mark to mark, from the last to the end.
  struct Piece {
    std::optional<platform::Sha256State> from;
    uint64_t begin = 0;
    uint64_t end = 0;
    std::optional<platform::Sha256State> to;
  };
  std::vector<Piece> pieces;
  uint64_t begin = 0;
  std::optional<platform::Sha256State> from;
  for (const platform::Sha256State& mark : marks_) {
    const std::optional<platform::Sha256> state = platform::Sha256::Restore(mark);
    // Marks must rise strictly and stay below the length, so no piece is empty unless the length
    // is 0. With marks at 4 and 8 MiB and a length of 10 MiB, the pieces are 0-4, 4-8 and 8-10
    // MiB.
    if (!state || state->BytesTaken() <= begin || state->BytesTaken() >= length_) return Outcome::Differs;
    pieces.push_back({from, begin, state->BytesTaken(), mark});
    from = mark;
    begin = state->BytesTaken();
  }
  pieces.push_back({from, begin, length_, std::nullopt});

  // Threads take the pieces in turn; after a failed piece no thread takes another.
  std::atomic<size_t> next{0};
  // Separate from `stop`: it keeps threads from starting another piece, while pieces already under
  // way run to their end.
  std::stop_source failed;
  std::mutex lock;
  std::optional<Outcome> failure;
  bool stopped = false;
  auto work = [&] {
    for (size_t i = next++; i < pieces.size(); i = next++) {
      if (failed.stop_requested()) return;
      const Piece& piece = pieces[i];
      const Outcome outcome = ReadPiece(stop, piece.from, piece.begin, piece.end, piece.to);
      if (outcome == Outcome::Matches) continue;
      std::lock_guard held(lock);
      if (outcome == Outcome::Stopped) {
        stopped = true;
      } else if (!failure) {
        failure = outcome;
        failed.request_stop();
      }
      return;
    }
  };
  {
    // This thread works too, hence one fewer: 3 pieces on 8 cores start 2 helpers.
    const size_t helpers = std::min<size_t>(pieces.size(), platform::ProcessorCount()) - 1;
    // Leaving this block joins the helpers, so `failure` and `stopped` can be read below without
    // the lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    work();
  }
  // A failure found before a stop still counts as the result.
  if (failure) return *failure;
  return stopped ? Outcome::Stopped : Outcome::Matches;
}

PrefixCheck::Outcome PrefixCheck::ReadPiece(const std::stop_token& stop,
                                            const std::optional<platform::Sha256State>& from, uint64_t begin,
                                            uint64_t end, const std::optional<platform::Sha256State>& to) {
  std::optional<platform::Sha256> sha256 = from ? platform::Sha256::Restore(*from) : platform::Sha256();
  if (!sha256) return Outcome::Differs;
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(kPieceSize, std::max<uint64_t>(end - begin, 1))));
  for (uint64_t at = begin; at < end;) {
    // Several threads may call stopRequested_ at the same time, so it must allow that.
    if (stop.stop_requested() || (stopRequested_ && stopRequested_())) return Outcome::Stopped;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
    const platform::Result<size_t> got = file_.ReadAt(buffer.data(), want, at);
    if (!got || *got == 0) return Outcome::Unreadable;  // an error, or the file ends early
    sha256->Update(buffer.data(), *got);
    // A read may return less than asked for; the next one continues where it ended.
    at += *got;
  }
  // Each piece starts from the state its predecessor must reach, so all of them matching proves
  // the whole chain.
  if (to) return sha256->Save() == *to ? Outcome::Matches : Outcome::Differs;
  return sha256->Final() == expected_ ? Outcome::Matches : Outcome::Differs;
}

PrefixCheck::Outcome PrefixCheck::Wait() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return outcome_.has_value(); });
  return *outcome_;
}

bool PrefixCheck::Failed() const {
  std::lock_guard lock(mutex_);
  // While the reader runs, outcome_ is empty and equals neither value, which gives false.
  return outcome_ == Outcome::Differs || outcome_ == Outcome::Unreadable;
}

}  // namespace units
