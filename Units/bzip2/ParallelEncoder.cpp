#include "Units/bzip2/ParallelEncoder.h"

#include <bzlib.h>

#include <algorithm>
#include <utility>

#include "Units/bzip2/BlockScanner.h"

namespace units::bzip2 {
namespace {

constexpr unsigned kHeaderBits = 32;  // "BZh" and the level digit
constexpr unsigned kMagicBits = 48;
constexpr unsigned kCrcBits = 32;

uint32_t RotateLeft1(uint32_t value) { return (value << 1) | (value >> 31); }

}  // namespace

size_t ParallelEncoder::ChunkSize(int level) {
  // libbzip2 closes a block at 100000 * level - 19 bytes after its first run-length
  // stage; that stage only grows runs of exactly four bytes, rare in real files.
  return static_cast<size_t>(100000 * level - 100);
}

ParallelEncoder::ParallelEncoder(ParallelEncoderOptions options, Sink sink)
    : options_(options), sink_(std::move(sink)) {
  options_.level = std::clamp(options_.level, 1, 9);
  options_.workers = std::max(1u, options_.workers);
  gathering_.bytes.reserve(ChunkSize(options_.level));
}

ParallelEncoder::~ParallelEncoder() = default;  // each future waits for its chunk

// Compresses `size` bytes as a stream of its own and, when libbzip2 made exactly one block
// of them, adds that block to `into`. Returns what went wrong, "split" when the bytes did
// not fit one block.
std::string ParallelEncoder::CompressPiece(const uint8_t* data, size_t size, int level, Block& into) {
  Piece piece;
  unsigned capacity = static_cast<unsigned>(size + size / 100 + 600);
  piece.stream.resize(capacity);
  std::vector<char> source(data, data + size);  // libbzip2 takes a non-const pointer
  int status = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(piece.stream.data()), &capacity, source.data(),
                                        static_cast<unsigned>(size), level, 0, 0);
  if (status != BZ_OK) return "bzip2 compression failed (" + std::to_string(status) + ")";
  piece.stream.resize(capacity);

  const uint8_t* bytes = piece.stream.data();
  const size_t length = piece.stream.size();
  const uint64_t total = uint64_t{length} * 8;
  if (total < kHeaderBits + 2 * (kMagicBits + kCrcBits) ||
      ReadBits(bytes, length, 0, kHeaderBits, kMagicBits) != kBlockMagic) {
    return "bzip2 compression produced no block";
  }
  piece.crc = static_cast<uint32_t>(ReadBits(bytes, length, 0, kHeaderBits + kMagicBits, kCrcBits));
  // A one-block stream ends with the end marker, a combined CRC equal to the block's CRC,
  // and up to seven zero bits of padding. The block's CRC must also be the CRC of all the
  // bytes: a stream of two blocks cannot pass both checks.
  if (piece.crc != BlockCrc(data, size)) return "split";
  for (unsigned pad = 0; pad < 8; ++pad) {
    uint64_t end = total - pad - kMagicBits - kCrcBits;
    if (ReadBits(bytes, length, 0, end, kMagicBits) == kEndMagic &&
        ReadBits(bytes, length, 0, end + kMagicBits, kCrcBits) == piece.crc) {
      piece.begin = kHeaderBits;
      piece.end = end;
      piece.inputLength = static_cast<uint32_t>(size);
      into.pieces.push_back(std::move(piece));
      return {};
    }
  }
  return "split";
}

// Compresses one chunk of Write's input, in two halves when it does not fit one block.
std::string ParallelEncoder::CompressChunk(const uint8_t* data, size_t size, int level, Block& into) {
  std::string outcome = CompressPiece(data, size, level, into);
  if (outcome != "split") return outcome;
  // Halves grow by at most a quarter in the first stage, so each fits one block.
  const size_t half = size / 2;
  outcome = CompressPiece(data, half, level, into);
  if (outcome.empty()) outcome = CompressPiece(data + half, size - half, level, into);
  if (outcome == "split") outcome = "bzip2 compression made more than one block of a half chunk";
  return outcome;
}

ParallelEncoder::Block ParallelEncoder::Compress(Task task, int level) {
  Block block;
  if (task.lengths.empty()) {
    block.error = CompressChunk(task.bytes.data(), task.bytes.size(), level, block);
    return block;
  }
  const uint8_t* chunk = task.bytes.data();
  for (size_t i = 0; i < task.lengths.size() && block.error.empty(); ++i) {
    const size_t size = task.lengths[i];
    if (task.alongside[i]) task.alongside[i](chunk, size);
    block.error = CompressPiece(chunk, size, level, block);
    if (block.error == "split") block.error = "a chunk of " + std::to_string(size) + " bytes does not fit one bzip2 block";
    chunk += size;
  }
  return block;
}

bool ParallelEncoder::Write(const uint8_t* data, size_t size) {
  if (!error_.empty()) return false;
  // Chunks laid out by the caller go first, on their own.
  if (!gathering_.lengths.empty() && !StartChunk()) return false;
  const size_t chunk_size = ChunkSize(options_.level);
  std::vector<uint8_t>& chunk = gathering_.bytes;
  while (size > 0) {
    size_t take = std::min(size, chunk_size - chunk.size());
    chunk.insert(chunk.end(), data, data + take);
    data += take;
    size -= take;
    if (chunk.size() == chunk_size && !StartChunk()) return false;
  }
  return true;
}

bool ParallelEncoder::WriteChunk(const uint8_t* data, size_t size, ChunkWork alongside) {
  if (!error_.empty()) return false;
  if (size == 0) {
    error_ = "an empty chunk makes no block";
    return false;
  }
  // Write's input is a chunk of its own; chunks go together up to one chunk's input.
  const bool gatheredByWrite = !gathering_.bytes.empty() && gathering_.lengths.empty();
  const bool full = gathering_.bytes.size() + size > ChunkSize(options_.level);
  if ((gatheredByWrite || (full && !gathering_.bytes.empty())) && !StartChunk()) return false;
  gathering_.bytes.insert(gathering_.bytes.end(), data, data + size);
  gathering_.lengths.push_back(size);
  gathering_.alongside.push_back(std::move(alongside));
  return true;
}

bool ParallelEncoder::StartChunk() {
  if (in_flight_.size() >= options_.workers && !EmitOldest()) return false;
  Task task;
  task.bytes.reserve(ChunkSize(options_.level));
  std::swap(task, gathering_);
  in_flight_.push_back(std::async(std::launch::async, &ParallelEncoder::Compress, std::move(task), options_.level));
  return true;
}

bool ParallelEncoder::EmitOldest() {
  Block block = in_flight_.front().get();
  in_flight_.pop_front();
  if (!block.error.empty()) {
    error_ = std::move(block.error);
    return false;
  }
  return Emit(block);
}

bool ParallelEncoder::Emit(const Block& block) {
  if (!header_written_) {
    writer_.Put((uint64_t{'B'} << 24) | (uint64_t{'Z'} << 16) | (uint64_t{'h'} << 8) | uint64_t('0' + options_.level),
                kHeaderBits);
    header_written_ = true;
  }
  for (const Piece& piece : block.pieces) {
    const uint64_t at = flushed_bytes_ * 8 + writer_.bits();
    writer_.Copy(piece.stream.data(), piece.stream.size(), 0, piece.begin, piece.end);
    blocks_.push_back(EncodedBlock{at, piece.end - piece.begin, piece.crc, piece.inputLength});
    combined_crc_ = RotateLeft1(combined_crc_) ^ piece.crc;
  }
  bool accepted = pending_out_.empty() || sink_(pending_out_.data(), pending_out_.size());
  flushed_bytes_ += pending_out_.size();
  pending_out_.clear();
  if (!accepted) error_ = "the compressed output could not be written";
  return accepted;
}

bool ParallelEncoder::Finish() {
  if (finished_ || !error_.empty()) return error_.empty();
  finished_ = true;
  if (!gathering_.bytes.empty() && !StartChunk()) return false;
  while (!in_flight_.empty()) {
    if (!EmitOldest()) return false;
  }
  if (!Emit(Block{})) return false;  // an empty input still gets its header
  writer_.Put(kEndMagic, kMagicBits);
  writer_.Put(combined_crc_, kCrcBits);
  writer_.Flush();
  bool accepted = sink_(pending_out_.data(), pending_out_.size());
  pending_out_.clear();
  if (!accepted) error_ = "the compressed output could not be written";
  return accepted;
}

}  // namespace units::bzip2
