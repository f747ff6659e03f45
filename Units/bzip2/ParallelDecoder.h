// Decodes a sequence of bzip2 streams on a pool of worker threads while the compressed
// bytes keep arriving, with exactly the outcome of libbzip2 decoding them serially.
//
// The blocks of a stream are found by their magic at any bit offset and decoded on their
// own, each as a one-block stream (BlockRepack.h); the decoded bytes and the stream ends
// reach the consumer strictly in order, on the thread that calls Write and Finish. The
// blocks of the next stream go out as soon as its header follows the end marker of the
// last block dispatched, so many small streams keep the workers busy too. Each
// block's CRC and each stream's combined CRC are checked. A magic that occurs by chance
// inside compressed data gives a piece that does not decode: it is joined with the next
// piece and decoded again. Whatever does not decode as expected (corrupt data, data that
// is not bzip2, a cut stream) is handed to one libbzip2 decompressor that goes on
// serially from the last confirmed block, so that failures show at the same byte, with
// the same result, as in a serial decode.
//
// Memory is bounded: a fixed number of blocks are in flight, a block keeps at most a
// fixed amount of decoded output (a block that expands further keeps its decompressor
// and finishes when its turn comes), and Write waits when the workers fall behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace units::bzip2 {

// Receives the decoded data, in order, on the thread that calls Write and Finish.
class DecodeConsumer {
 public:
  virtual ~DecodeConsumer() = default;
  // Decoded bytes of the current stream. False stops decoding (Write and Finish then
  // return false without a failure).
  virtual bool Output(const char* data, size_t size) = 0;
  enum class Next {
    Stream,  // another stream may follow
    None,    // no stream may follow: any later byte fails with BZ_PARAM_ERROR
    Stop,    // stop decoding (Write and Finish then return false without a failure)
  };
  // The current stream is complete; `end` counts the input bytes taken in up to and
  // including its last byte.
  virtual Next StreamEnd(uint64_t end) = 0;
  // A block has been delivered whole and its CRC checked: decoding could go on from
  // `nextBit` (absolute input bit where the next block or the stream's end marker starts)
  // with the stream's combined CRC `streamCrc` so far, in a stream of block size `level`.
  virtual void BlockEnd(uint64_t /*nextBit*/, uint32_t /*streamCrc*/, int /*level*/) {}
};

// Where and how decoding failed, as libbzip2 reports it when fed the same bytes.
struct DecodeFailure {
  int code;              // BZ_DATA_ERROR_MAGIC, BZ_DATA_ERROR, ... or BZ_PARAM_ERROR
  uint64_t consumed;     // input bytes taken in when it failed; the failing byte is consumed - 1
  uint64_t streamStart;  // input offset where the failing stream began
};

struct ParallelDecoderOptions {
  unsigned workers = 0;          // 0: one per processor the process may run on
  size_t blocksInFlight = 0;     // 0: twice the workers, plus two
  size_t outputPerBlock = 1 << 20;  // decoded bytes a waiting block may hold
  size_t readAhead = 1 << 20;    // undispatched input kept before Write waits
  // Bit offsets treated as block magics in addition to the ones found, as if the magic
  // had occurred by chance there; lets tests exercise the joining of pieces.
  std::vector<uint64_t> plantedMagics;
};

class ParallelDecoder {
 public:
  explicit ParallelDecoder(DecodeConsumer& consumer, ParallelDecoderOptions options = {});
  ~ParallelDecoder();
  ParallelDecoder(const ParallelDecoder&) = delete;
  ParallelDecoder& operator=(const ParallelDecoder&) = delete;

  // Takes the next compressed bytes; may deliver decoded data to the consumer and may
  // wait for the workers. False once decoding failed or was stopped.
  bool Write(const char* data, size_t size);
  // Delivers what the workers have finished meanwhile, without new input (while the
  // input waits). False once decoding failed or was stopped.
  bool Poll();
  // The input is complete: delivers everything that remains. False when decoding failed
  // or was stopped; a cut stream is no failure (see AtStreamStart).
  bool Finish();
  // Stops the workers promptly; Write and Finish return false from then on.
  void Abort();

  const std::optional<DecodeFailure>& failure() const;
  // True when nothing of a stream is pending: every byte taken in belongs to complete
  // streams (after Finish: the input did not end inside a stream).
  bool AtStreamStart() const;
  // Input bytes of the current stream taken in so far.
  uint64_t StreamInput() const;
  // No failure will name a byte before this input offset.
  uint64_t Settled() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace units::bzip2
