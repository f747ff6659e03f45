// The pieces of input a transfer delivered, as far back as a decoding failure can still
// name them. The serial decode loop fails inside one delivered piece: its message shows
// that piece, and its byte count stops where that piece (or, for a reply that is not
// bzip2, the stream that should have started in it) began. A decoder that runs ahead
// finds the failing byte later; this log maps it back onto the piece.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "Units/bzip2/ParallelDecoder.h"

namespace units::bzip2 {

// What the serial loop shows for a failure.
struct SerialFailure {
  int code = 0;
  // Input bytes counted as used: those before the failing piece, and for a reply that is
  // not bzip2 also those of the piece before the failing call.
  uint64_t received = 0;
  std::string piece;      // the whole piece in which it failed
  std::string fromFailingCall;  // the piece from where the failing decoder call began
};

class ArrivalLog {
 public:
  // The next piece, following the previous one.
  void Add(std::string_view bytes);
  // Pieces wholly before `settled` can no longer be named by a failure.
  void Forget(uint64_t settled);
  SerialFailure Describe(const DecodeFailure& failure) const;
  uint64_t end() const { return end_; }

 private:
  struct Piece {
    uint64_t offset;
    std::string bytes;
  };
  std::deque<Piece> pieces_;
  uint64_t end_ = 0;
};

}  // namespace units::bzip2
