#include "Units/fetch/ParallelStreamSink.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "Units/bzip2/BlockRepack.h"
#include "platform/Thread.h"

namespace units {
namespace {

// Workers decoding one large reply at most. Each holds about 10 MiB of blocks in flight,
// and beyond this many the reply's one writer, which hashes and writes every byte in
// order, is slower than the workers anyway (on 15 cores the fetch of 150 MB takes 0.40 s
// with 4 workers and with 15).
constexpr unsigned kMaxDecodeWorkers = 4;

// One worker per core this run may use, and no more than kMaxDecodeWorkers.
bzip2::ParallelDecoderOptions DecoderOptions() {
  bzip2::ParallelDecoderOptions options;
  options.workers = std::min(platform::ProcessorCount(), kMaxDecodeWorkers);
  return options;
}

}  // namespace

ParallelStreamSink::ParallelStreamSink(EntryStreams& entries, bool oneEntry)
    : entries_(entries), oneEntry_(oneEntry), decoder_(*this, DecoderOptions()) {}

void ParallelStreamSink::ResumeFrom(const ResumePoint& from) {
  resumeFrom_ = from;
  resumed_ = true;
}

std::optional<size_t> ParallelStreamSink::Consume(const char* data, size_t n) {
  if (resumeFrom_) {
    const std::optional<size_t> taken = WriteLeadIn(data, n);
    if (!taken) return std::nullopt;
    data += *taken;
    n -= *taken;
  }
  arrivals_.Add(std::string_view(data, n));
  if (n > 0 && !decoder_.Write(data, n)) return std::nullopt;
  arrivals_.Forget(decoder_.Settled());
  return n;
}

std::optional<bzip2::SerialFailure> ParallelStreamSink::Failure() const {
  if (!decoder_.failure()) return std::nullopt;
  return arrivals_.Describe(*decoder_.failure());
}

bool ParallelStreamSink::Output(const char* data, size_t size) {
  // A resumed reply's synthetic first block decodes to bytes that are no part of the file.
  const size_t dropped = std::min(size, skip_);
  skip_ -= dropped;
  data += dropped;
  size -= dropped;
  while (size > 0) {
    const size_t piece = std::min(size, kDecodedPiece);
    if (!entries_.TakeDecoded(data, piece)) return false;
    data += piece;
    size -= piece;
  }
  return true;
}

bzip2::DecodeConsumer::Next ParallelStreamSink::StreamEnd(uint64_t end) {
  // As in the serial loop: the file goes on while its listed compressed size is not
  // used up; a stream that follows is then its own. It is finished when the next entry's
  // stream begins or the reply ends.
  if (entries_.EntryGoesOn(end - entryStart_)) {
    streamEndPending_ = true;
    ++streamIndex_;
    return Next::Stream;
  }
  streamEndPending_ = false;
  streamIndex_ = 0;
  entryStart_ = end;
  if (!entries_.EntryEnded()) return Next::Stop;
  if (oneEntry_) {
    // Whatever follows was not asked for with this entry.
    oneEntryEnded_ = true;
    return Next::None;
  }
  // Another entry's stream may follow in the same reply, as in the serial loop.
  return entries_.AtEndMarker() ? Next::None : Next::Stream;
}

void ParallelStreamSink::BlockEnd(uint64_t nextBit, uint32_t streamCrc, int level) {
  // Checkpoints are taken in the entry's first stream, in the .bz2's own bits.
  if (!entries_.TakesCheckpoints() || streamIndex_ != 0) return;
  entries_.BlockEnded(static_cast<uint64_t>(static_cast<int64_t>(nextBit) + bitShift_), streamCrc, level);
}

// The stream's start and a lead-in block that carries the stream CRC so far and ends at
// the resumed block's bit phase, then the reply's bits from that block on (its first
// byte's leading bits belong to the block before).
std::optional<size_t> ParallelStreamSink::WriteLeadIn(const char* data, size_t n) {
  const ResumePoint from = *resumeFrom_;
  resumeFrom_.reset();
  const unsigned bitPhase = static_cast<unsigned>(from.nextBit % 8);
  const bzip2::LeadIn lead = bzip2::MakeLeadIn(from.level, bitPhase, from.streamCrc);
  std::vector<uint8_t> prefix;
  bzip2::BitWriter writer(prefix);
  lead.WriteTo(prefix, writer);
  size_t taken = 0;
  if (bitPhase != 0 && n > 0) {
    writer.Put(static_cast<uint8_t>(data[0]) & (0xFFu >> bitPhase), 8 - bitPhase);
    taken = 1;
  }
  writer.Flush();
  skip_ = lead.output;
  // Reply offsets map onto the .bz2's own: the prefix stands for its bytes before `from`.
  const uint64_t resumedAt = from.nextBit / 8 + taken;
  entryStart_ = prefix.size() - resumedAt;  // wraps: end - entryStart_ is the .bz2 offset
  bitShift_ = (static_cast<int64_t>(resumedAt) - static_cast<int64_t>(prefix.size())) * 8;
  const std::string_view leadBytes(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  arrivals_.Add(leadBytes);
  if (!decoder_.Write(leadBytes.data(), leadBytes.size())) return std::nullopt;
  return taken;
}

}  // namespace units
