// Turns a reply's bytes into entries on the transfer's thread: the serial decoder of the
// phase's sequence of bzip2 streams. It decompresses each piece as it arrives through one
// output buffer (kDecodedPiece bytes), hands the decoded bytes to the current entry, and
// at each stream end asks the entries whether the file goes on (another stream of it
// follows) or is complete; the next entry's stream may begin in the same piece.
//
// Contract of Consume, for one piece:
// - Every byte handled: `all`, and `counted` is the piece's size.
// - Not bzip2 where a stream should start: `serverText` holds the reply's text from that
//   point, `counted` only the bytes used before it (negative when bytes kept from the
//   piece before turn out to be that text), and the entry stays ready for its stream in
//   a new request.
// - After a stream that ends before its file's listed size, up to three bytes that may
//   open another stream are kept until the next piece tells.
// - Any other failure is handed to the entries (DecodeFailed), or was theirs; nothing is
//   counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Units/bzip2/SerialDecoder.h"
#include "Units/fetch/EntryStreams.h"

namespace units {

class StreamSink {
 public:
  explicit StreamSink(EntryStreams& entries);

  // A new entry's first stream: the decompressor starts afresh (its tables stay); the
  // input not taken in yet stays, as the stream may begin inside the current piece.
  void StartEntry();
  // The current entry is over: its stream has ended, and nothing of it is pending.
  void EndEntry();
  // The current stream is over (it failed).
  void EndStream() { streamActive_ = false; }

  struct Consumed {
    bool all = false;      // every byte was handled: the transfer goes on
    int64_t counted = 0;   // compressed bytes to count as received
    std::optional<std::string> serverText;  // the reply is not bzip2 from here
    bool restartFailed = false;  // the decompressor could not be started again
  };
  Consumed Consume(const char* data, size_t n);

  // A stream of the current entry ended before its listed size was used up, and no byte
  // after it has told yet whether another follows.
  bool EndPending() const { return streamEndPending_; }
  void ClearEndPending() { streamEndPending_ = false; }
  // Bytes after such an end are kept, too few to tell.
  bool Carrying() const { return !carry_.empty(); }
  // Nothing of a stream of the current entry has been taken in.
  bool AtStreamStart() const;
  // Compressed bytes of the current entry so far: its finished streams and the current one.
  uint64_t EntryInputBytes() const;

 private:
  enum class NextStream {
    Ready,  // the decompressor is ready for the bytes
    Wait,   // every byte of the piece was kept: too few to tell yet
    Stop,   // the transfer must stop
  };
  NextStream NextStreamOfEntry(const char* data, size_t n, Consumed& out);
  bool FinishAndGoOn();
  void KeepServerText(size_t pieceSize, unsigned remainingBefore, Consumed& out);
  bool StartStream();
  // A failure inside the current stream: it ends, and the entries are told.
  void Fail(int code);
  uint64_t StreamInputBytes() const { return stream_.totalIn(); }

  EntryStreams& entries_;
  bzip2::SerialDecoder stream_;
  bool streamActive_ = false;
  // A file may hold several streams back to back: compressed bytes of those finished.
  uint64_t finishedStreamsInput_ = 0;
  bool streamEndPending_ = false;
  std::string carry_;  // up to three bytes after such an end
  std::unique_ptr<char[]> buffer_{new char[kDecodedPiece]};
};

}  // namespace units
