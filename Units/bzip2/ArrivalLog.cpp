#include "Units/bzip2/ArrivalLog.h"

#include <algorithm>

namespace units::bzip2 {

void ArrivalLog::Add(std::string_view bytes) {
  pieces_.push_back({end_, std::string(bytes)});
  end_ += bytes.size();
}

void ArrivalLog::Forget(uint64_t settled) {
  while (!pieces_.empty() && pieces_.front().offset + pieces_.front().bytes.size() <= settled) pieces_.pop_front();
}

SerialFailure ArrivalLog::Describe(const DecodeFailure& failure) const {
  SerialFailure out;
  out.code = failure.code;
  uint64_t failing_byte = failure.consumed - 1;
  auto piece = std::find_if(pieces_.begin(), pieces_.end(), [&](const Piece& p) {
    return failing_byte >= p.offset && failing_byte < p.offset + p.bytes.size();
  });
  if (piece == pieces_.end()) return out;
  out.piece = piece->bytes;
  // The failing call began where the piece began, or where a stream started inside it.
  uint64_t call_start = std::max(piece->offset, failure.streamStart);
  // A reply that is not bzip2 counts the bytes its piece used before the failing call;
  // any other failure counts nothing of the piece.
  out.received = failure.code == -5 /* BZ_DATA_ERROR_MAGIC */ ? call_start : piece->offset;
  out.fromFailingCall = piece->bytes.substr(static_cast<size_t>(call_start - piece->offset));
  return out;
}

}  // namespace units::bzip2
