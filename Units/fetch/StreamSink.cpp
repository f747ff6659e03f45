#include "Units/fetch/StreamSink.h"

#include <bzlib.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace units {
namespace {

// Four bytes that open a bzip2 stream: "BZh" and the block size digit.
bool BeginsStream(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 3) == "BZh" && bytes[3] >= '1' && bytes[3] <= '9';
}

// Fewer than four bytes that may still turn out to open a stream.
bool MayBeginStream(std::string_view bytes) {
  return bytes.size() < 4 && std::string_view("BZh").substr(0, std::min<size_t>(bytes.size(), 3)) == bytes.substr(0, 3);
}

}  // namespace

StreamSink::StreamSink(EntryStreams& entries) : entries_(entries) {}

void StreamSink::StartEntry() {
  finishedStreamsInput_ = 0;
  streamEndPending_ = false;
  carry_.clear();
  StartStream();
}

void StreamSink::EndEntry() {
  streamActive_ = false;
  streamEndPending_ = false;
}

bool StreamSink::StartStream() {
  stream_.Start();
  streamActive_ = true;
  return true;
}

bool StreamSink::AtStreamStart() const {
  return carry_.empty() && !streamEndPending_ && (!streamActive_ || StreamInputBytes() == 0);
}

uint64_t StreamSink::EntryInputBytes() const {
  return finishedStreamsInput_ + (streamActive_ ? StreamInputBytes() : 0);
}

void StreamSink::Fail(int code) {
  EndStream();
  entries_.DecodeFailed(code);
}

StreamSink::Consumed StreamSink::Consume(const char* data, size_t n) {
  Consumed out;
  bzip2::SerialDecoder& strm = stream_;
  strm.next_in = data;
  strm.avail_in = static_cast<unsigned>(n);
  bool outputFull = false;
  // A call that fills the whole buffer may leave decoded data inside the decompressor
  // although all input is taken: keep calling until it has room to spare.
  while (strm.avail_in > 0 || outputFull) {
    if (streamEndPending_) {
      const NextStream next = NextStreamOfEntry(data, n, out);
      if (next == NextStream::Stop) return out;
      if (next == NextStream::Wait) break;  // kept to tell with the next piece
    }
    if (!streamActive_ && entries_.AtEndMarker()) {
      if (strm.avail_in == 0) break;
      // Bytes after the last stream of the phase: nothing can take them.
      entries_.DecodeFailed(BZ_PARAM_ERROR);
      return out;
    }
    const unsigned remainingBefore = strm.avail_in;
    strm.next_out = buffer_.get();
    strm.avail_out = kDecodedPiece;
    const int result = strm.Decompress();
    const size_t produced = kDecodedPiece - strm.avail_out;
    outputFull = strm.avail_out == 0;

    if (result == BZ_OK) {
      if (!entries_.TakeDecoded(buffer_.get(), produced)) return out;
      if (produced == 0 && strm.avail_in == remainingBefore) break;  // nothing more to do
    } else if (result == BZ_STREAM_END) {
      outputFull = false;
      if (!entries_.TakeDecoded(buffer_.get(), produced)) return out;
      // A file may hold more streams while its listed compressed size is not used up.
      const uint64_t used = finishedStreamsInput_ + StreamInputBytes();
      if (entries_.EntryGoesOn(used)) {
        EndStream();
        finishedStreamsInput_ = used;
        streamEndPending_ = true;
      } else if (!FinishAndGoOn()) {
        return out;
      }
    } else if (result == BZ_DATA_ERROR_MAGIC) {
      KeepServerText(n, remainingBefore, out);
      return out;
    } else {
      Fail(result);
      return out;
    }
  }
  out.all = true;
  out.counted = static_cast<int64_t>(n);
  return out;
}

// The entry is complete. The next entry's stream may follow in the same piece: the
// fresh decompressor the entries start must go on from where this one stopped reading.
bool StreamSink::FinishAndGoOn() {
  const char* rest = stream_.next_in;
  const unsigned restSize = stream_.avail_in;
  EndEntry();
  if (!entries_.EntryEnded()) return false;
  stream_.next_in = rest;
  stream_.avail_in = restSize;
  return true;
}

// After a stream of the current entry ended before its listed size was used up, the
// next bytes decide: another stream of the entry (they open one), or the next entry.
StreamSink::NextStream StreamSink::NextStreamOfEntry(const char* data, size_t n, Consumed& out) {
  bzip2::SerialDecoder& strm = stream_;
  std::string_view next(strm.next_in, strm.avail_in);
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(next.substr(0, 4));
    next = joined;
  }
  if (MayBeginStream(next)) {
    carry_.assign(next);
    strm.next_in += strm.avail_in;
    strm.avail_in = 0;
    return NextStream::Wait;
  }
  const std::string carried = std::exchange(carry_, std::string());
  if (BeginsStream(next)) {
    streamEndPending_ = false;
    if (!StartStream()) {
      out.restartFailed = true;
      return NextStream::Stop;
    }
  } else {
    // The entry is complete: the next entry's stream starts here.
    if (!FinishAndGoOn()) return NextStream::Stop;
    if (!carried.empty() && !entries_.AtEndMarker()) {
      // The bytes kept from the piece before are no stream either: the reply's text
      // starts with them.
      out.serverText = carried + std::string(data, n);
      out.counted = -static_cast<int64_t>(carried.size());
      return NextStream::Stop;
    }
    if (!carried.empty()) {
      entries_.DecodeFailed(BZ_PARAM_ERROR);
      return NextStream::Stop;
    }
  }
  if (!carried.empty()) {
    // Feed the kept bytes to the new stream first: they are its header's start.
    const char* rest = strm.next_in;
    const unsigned restSize = strm.avail_in;
    strm.next_in = carried.data();
    strm.avail_in = static_cast<unsigned>(carried.size());
    strm.next_out = buffer_.get();
    strm.avail_out = kDecodedPiece;
    if (strm.Decompress() != BZ_OK || strm.avail_in != 0) {
      Fail(BZ_DATA_ERROR);
      return NextStream::Stop;
    }
    strm.next_in = rest;
    strm.avail_in = restSize;
  }
  return NextStream::Ready;
}

// Not bzip2 where a stream should start: keep the reply's text for the caller, count the
// piece's bytes used before it, and leave the entry ready for its stream to arrive in
// another reply.
void StreamSink::KeepServerText(size_t pieceSize, unsigned remainingBefore, Consumed& out) {
  bzip2::SerialDecoder& strm = stream_;
  out.serverText.emplace(strm.next_in - (remainingBefore - strm.avail_in), remainingBefore);
  if (!StartStream()) {
    out.restartFailed = true;
    return;
  }
  out.counted = static_cast<int64_t>(pieceSize - remainingBefore);
}

}  // namespace units
