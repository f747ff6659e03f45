#include "Units/bzip2/ParallelDecoder.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Units/bzip2/BlockDecoder.h"
#include "Units/bzip2/BlockRepack.h"
#include "Units/bzip2/BlockScanner.h"
#include "Units/bzip2/Decompressor.h"
#include "platform/Thread.h"

namespace units::bzip2 {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr unsigned kMaxJoins = 16;

// The bits a block from a sane encoder can span: at most one symbol of at most 20 bits
// per decoded entry, plus the coding tables. A longer piece goes to the serial decoder,
// which keeps no input back.
uint64_t MaxBlockBits(int level) { return uint64_t(level) * 100000 * 20 + 600000; }

ParallelDecoderOptions Defaults(ParallelDecoderOptions options) {
  if (options.workers == 0) options.workers = platform::ProcessorCount();
  if (options.blocksInFlight == 0) options.blocksInFlight = 2 * options.workers + 2;
  return options;
}

// Large buffers handed from finished blocks to new ones, so that each block does not
// fault in fresh pages: byte vectors and block decoders (each holds a block's bytes). It
// holds no more than the most ever in use.
class Spares {
 public:
  explicit Spares(size_t keep) : keep_(keep) {}
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  template <typename T>
  std::vector<T> Take() {
    std::lock_guard lock(mutex_);
    auto& pool = Pool<T>();
    if (pool.empty()) return {};
    std::vector<T> spare = std::move(pool.back());
    pool.pop_back();
    return spare;
  }
  template <typename T>
  void Give(std::vector<T>&& vector) {
    vector.clear();
    std::lock_guard lock(mutex_);
    if (Pool<T>().size() < keep_) Pool<T>().push_back(std::move(vector));
  }

  std::unique_ptr<BlockDecoder> TakeBlock() {
    std::lock_guard lock(mutex_);
    if (blockDecoders_.empty()) return std::make_unique<BlockDecoder>();
    std::unique_ptr<BlockDecoder> block = std::move(blockDecoders_.back());
    blockDecoders_.pop_back();
    return block;
  }
  void GiveBlock(std::unique_ptr<BlockDecoder> block) {
    std::lock_guard lock(mutex_);
    if (blockDecoders_.size() < keep_) blockDecoders_.push_back(std::move(block));
  }

 private:
  template <typename T>
  std::vector<std::vector<T>>& Pool() {
    if constexpr (std::is_same_v<T, char>) {
      return chars_;
    } else {
      return bytes_;
    }
  }

  const size_t keep_;
  std::mutex mutex_;
  std::vector<std::vector<char>> chars_;
  std::vector<std::vector<uint8_t>> bytes_;
  std::vector<std::unique_ptr<BlockDecoder>> blockDecoders_;
};

// One piece of the input, [start, end) in bits, decoded as a block of its own.
struct Job {
  enum class State { Queued, Running, Done, Parked, Failed };

  // Set before the job is queued.
  uint64_t start = 0, end = 0;
  uint32_t crc = 0;  // the CRC stored in the block's header
  int level = 9;
  std::vector<uint8_t> raw;  // the input bytes holding [start, end)
  uint64_t rawBase = 0;
  const std::atomic<bool>* aborted = nullptr;
  Spares* spares = nullptr;
  std::atomic<bool> cancelled{false};

  // The decoding: the worker's while running, the in-order side's afterwards.
  std::unique_ptr<BlockDecoder> block;
  bool read = false;           // the piece's symbols were read
  std::vector<char> output;    // decoded bytes not delivered yet
  bool blockStarted = false;   // the piece's end-of-block code was read at the piece's end
  int error = 0;
  bool definite = false;       // the failure arose from the piece's own bits
  size_t delivered = 0;

  State state = State::Queued;  // guarded by the decoder's mutex

  bool Stopped() const { return cancelled.load(std::memory_order_relaxed) || aborted->load(std::memory_order_relaxed); }
  void Release() {
    if (block) spares->GiveBlock(std::move(block));
  }
};

enum class Step { Finished, Failed, Full, Cancelled };

Step Failed(Job& job, bool definite) {
  job.error = BZ_DATA_ERROR;
  job.definite = definite;
  job.Release();
  return Step::Failed;
}

// Decodes the job's block until it is done and checked, fails, or holds at least `limit`
// decoded bytes. Reading the symbols needs `workspace`; the first call (on a worker) does
// it. A block that needs bits past the piece is no block ending there; one whose
// end-of-block code comes before the piece's end is followed by bits that are no block
// header where one must be.
Step Run(Job& job, size_t limit, BlockWorkspace* workspace) {
  if (!job.read) {
    job.read = true;
    job.block = job.spares->TakeBlock();
    const uint64_t base = job.rawBase * 8;
    const BlockRead read =
        job.block->Read(job.raw.data(), job.raw.size(), job.start - base + 48, job.end - base, job.level, *workspace);
    job.spares->Give(std::move(job.raw));
    if (read == BlockRead::NeedInput) return Failed(job, false);
    if (read == BlockRead::DataError || job.block->endBit() != job.end - base) return Failed(job, true);
    job.blockStarted = true;
  }
  if (job.output.capacity() == 0) job.output = job.spares->Take<char>();
  for (;;) {
    if (job.Stopped()) return Step::Cancelled;
    if (job.output.size() >= limit) return Step::Full;
    const size_t old = job.output.size();
    job.output.resize(old + kChunk);
    const size_t produced = job.block->Produce(job.output.data() + old, kChunk);
    job.output.resize(old + produced);
    if (job.block->done()) {
      if (!job.block->valid()) return Failed(job, true);
      job.Release();
      return Step::Finished;
    }
  }
}

}  // namespace

class ParallelDecoder::Impl {
 public:
  Impl(DecodeConsumer& consumer, ParallelDecoderOptions options);
  ~Impl();

  bool Write(const uint8_t* data, size_t size);
  bool Poll();
  bool Finish();
  void Abort();

  std::optional<DecodeFailure> failure_;
  bool AtStreamStart() const;
  uint64_t StreamInput() const;
  uint64_t Settled() const;

 private:
  enum class Phase { Header, Blocks, Serial, Ended };

  void WorkerLoop();
  void Scan(bool finished);
  const Magic* CandidateAt(uint64_t bit) const;
  const Magic* CandidateAfter(uint64_t bit) const;
  void Prune(uint64_t bit);
  void Dispatch();
  std::optional<std::pair<uint64_t, int>> NextStreamBlock(uint64_t endMarker) const;
  bool Advance();
  enum class Delivery { Complete, Stopped, Failed };
  Delivery Deliver(Job& job);
  bool StartSerial(size_t skip);
  bool FeedSerial(const uint8_t* data, size_t size, uint64_t end_offset);
  bool Emit(const char* data, size_t size);
  bool StreamEnded(uint64_t end);
  bool Fail(int code, uint64_t consumed);
  void CancelJobs();
  bool Backlogged() const;
  void WaitForHead();
  void Trim();
  uint8_t Byte(uint64_t at) const { return buf_[static_cast<size_t>(at - bufBase_)]; }
  uint64_t Bits(uint64_t bit, unsigned count) const {
    return ReadBits(buf_.data(), buf_.size(), bufBase_, bit, count);
  }

  DecodeConsumer& consumer_;
  ParallelDecoderOptions options_;
  // Before everything that holds blocks or decompressors, so that it outlives them.
  Spares spares_;

  // Shared with the workers.
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable jobFinished_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool shutdown_ = false;
  std::atomic<bool> aborted_{false};
  std::vector<std::thread> workers_;

  // The in-order side, on the caller's thread.
  Phase phase_ = Phase::Header;
  std::vector<uint8_t> buf_;  // input from bufBase_ on
  uint64_t bufBase_ = 0;
  uint64_t arrived_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
  BlockScanner scanner_;
  std::vector<Magic> found_;
  std::deque<Magic> candidates_;
  size_t plantedNext_ = 0;
  uint64_t streamStart_ = 0;
  int level_ = 9;
  uint32_t combined_ = 0;
  uint64_t expectAt_ = 0;  // bit where the next block magic or end marker must start
  uint64_t minEnd_ = 0;    // a piece starting at expectAt_ must end beyond this bit
  unsigned joins_ = 0;     // pieces joined so far for the block at expectAt_
  bool lastStream_ = false;
  std::deque<std::shared_ptr<Job>> jobs_;  // in input order; the first starts at expectAt_
  Decompressor serial_;
  uint64_t serialSkip_ = 0;
  uint64_t serialStreamStart_ = 0;
  std::vector<char> serialOut_;
};

ParallelDecoder::Impl::Impl(DecodeConsumer& consumer, ParallelDecoderOptions options)
    : consumer_(consumer), options_(Defaults(std::move(options))), spares_(options_.blocksInFlight + options_.workers + 2) {
  std::sort(options_.plantedMagics.begin(), options_.plantedMagics.end());
  for (unsigned i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

ParallelDecoder::Impl::~Impl() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    aborted_ = true;
  }
  workAvailable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ParallelDecoder::Impl::WorkerLoop() {
  BlockWorkspace workspace;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      workAvailable_.wait(lock, [&] { return shutdown_ || !queue_.empty(); });
      if (shutdown_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      if (job->Stopped()) continue;
      job->state = Job::State::Running;
    }
    Step step = Run(*job, options_.outputPerBlock, &workspace);
    {
      std::lock_guard lock(mutex_);
      job->state = step == Step::Finished ? Job::State::Done
                   : step == Step::Full   ? Job::State::Parked
                                          : Job::State::Failed;
    }
    jobFinished_.notify_all();
  }
}

void ParallelDecoder::Impl::Scan(bool finished) {
  found_.clear();
  scanner_.Scan(buf_.data(), buf_.size(), bufBase_, finished, found_);
  for (const Magic& magic : found_) candidates_.push_back(magic);
  const std::vector<uint64_t>& planted = options_.plantedMagics;
  for (; plantedNext_ < planted.size() && planted[plantedNext_] / 8 < scanner_.next(); ++plantedNext_) {
    uint64_t bit = planted[plantedNext_];
    auto at = std::lower_bound(candidates_.begin(), candidates_.end(), bit,
                               [](const Magic& m, uint64_t b) { return m.bit < b; });
    if (at == candidates_.end() || at->bit != bit) candidates_.insert(at, Magic{bit, MagicKind::Block});
  }
}

const Magic* ParallelDecoder::Impl::CandidateAt(uint64_t bit) const {
  auto at = std::lower_bound(candidates_.begin(), candidates_.end(), bit,
                             [](const Magic& m, uint64_t b) { return m.bit < b; });
  return at != candidates_.end() && at->bit == bit ? &*at : nullptr;
}

const Magic* ParallelDecoder::Impl::CandidateAfter(uint64_t bit) const {
  auto at = std::upper_bound(candidates_.begin(), candidates_.end(), bit,
                             [](uint64_t b, const Magic& m) { return b < m.bit; });
  return at != candidates_.end() ? &*at : nullptr;
}

void ParallelDecoder::Impl::Prune(uint64_t bit) {
  while (!candidates_.empty() && candidates_.front().bit < bit) candidates_.pop_front();
}

// The first block of the stream after the end marker at `endMarker`, when the bytes
// after it already read as a stream header: its bit and the stream's block size. Only a
// guess to keep the workers busy across many small streams; Advance checks the marker
// and the header in order before any of that block is delivered.
std::optional<std::pair<uint64_t, int>> ParallelDecoder::Impl::NextStreamBlock(uint64_t endMarker) const {
  const uint64_t header = (endMarker + 79) / 8 + 1;  // the byte after the combined CRC
  if (lastStream_ || header + 4 > arrived_) return std::nullopt;
  for (uint64_t k = 0; k < 3; ++k) {
    if (Byte(header + k) != static_cast<uint8_t>("BZh"[k])) return std::nullopt;
  }
  const uint8_t digit = Byte(header + 3);
  if (digit < '1' || digit > '9') return std::nullopt;
  return std::pair<uint64_t, int>{(header + 4) * 8, digit - '0'};
}

void ParallelDecoder::Impl::Dispatch() {
  while (phase_ == Phase::Blocks && jobs_.size() < options_.blocksInFlight) {
    uint64_t start = jobs_.empty() ? expectAt_ : jobs_.back()->end;
    int level = jobs_.empty() ? level_ : jobs_.back()->level;
    const Magic* magic = CandidateAt(start);
    // Past the end of the stream of the last piece dispatched: the next stream's blocks
    // go out too, so that a sequence of one-block streams is decoded on every worker.
    if (magic != nullptr && magic->kind == MagicKind::End && !jobs_.empty()) {
      const std::optional<std::pair<uint64_t, int>> next = NextStreamBlock(start);
      if (!next) return;
      std::tie(start, level) = *next;
      magic = CandidateAt(start);
    }
    if (magic == nullptr || magic->kind != MagicKind::Block) return;
    // A block holds at least its magic and CRC; a marker overlapping them cannot end it.
    uint64_t floor = start + 79;
    if (jobs_.empty()) floor = std::max(floor, minEnd_);
    const Magic* end = CandidateAfter(floor);
    if (end == nullptr || end->bit - start > MaxBlockBits(level)) return;

    auto job = std::make_shared<Job>();
    job->spares = &spares_;
    job->raw = spares_.Take<uint8_t>();
    job->start = start;
    job->end = end->bit;
    job->crc = static_cast<uint32_t>(Bits(start + 48, 32));
    job->level = level;
    job->rawBase = start / 8;
    auto from = buf_.begin() + static_cast<ptrdiff_t>(start / 8 - bufBase_);
    auto to = buf_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>((job->end + 7) / 8, arrived_) - bufBase_);
    job->raw.assign(from, to);
    job->aborted = &aborted_;
    jobs_.push_back(job);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    workAvailable_.notify_one();
  }
}

void ParallelDecoder::Impl::CancelJobs() {
  std::lock_guard lock(mutex_);
  for (auto& job : jobs_) job->cancelled = true;
  jobs_.clear();
  std::erase_if(queue_, [](const std::shared_ptr<Job>& job) { return job->cancelled.load(); });
}

bool ParallelDecoder::Impl::Fail(int code, uint64_t consumed) {
  failure_ = DecodeFailure{code, consumed, phase_ == Phase::Serial ? serialStreamStart_ : streamStart_};
  CancelJobs();
  serial_.End();
  phase_ = Phase::Ended;
  return false;
}

bool ParallelDecoder::Impl::StreamEnded(uint64_t end) {
  DecodeConsumer::Next next = consumer_.StreamEnd(end);
  lastStream_ = next != DecodeConsumer::Next::Stream;
  if (next == DecodeConsumer::Next::Stop) stopped_ = true;
  return !stopped_;
}

bool ParallelDecoder::Impl::Emit(const char* data, size_t size) {
  size_t drop = static_cast<size_t>(std::min<uint64_t>(serialSkip_, size));
  serialSkip_ -= drop;
  if (size > drop && !consumer_.Output(data + drop, size - drop)) {
    stopped_ = true;
    return false;
  }
  return true;
}

// Delivers a decoded block: Complete, Stopped when the consumer stopped (or the job was
// cancelled), Failed when the block failed while it was being finished.
ParallelDecoder::Impl::Delivery ParallelDecoder::Impl::Deliver(Job& job) {
  bool complete = false;
  {
    std::lock_guard lock(mutex_);
    complete = job.state == Job::State::Done;
  }
  for (;;) {
    if (!job.output.empty()) {
      if (!consumer_.Output(job.output.data(), job.output.size())) {
        stopped_ = true;
        return Delivery::Stopped;
      }
      job.delivered += job.output.size();
      job.output.clear();
    }
    if (complete) {
      spares_.Give(std::move(job.output));
      return Delivery::Complete;
    }
    Step step = Run(job, kChunk, nullptr);
    if (step == Step::Cancelled) {
      stopped_ = true;
      return Delivery::Stopped;
    }
    if (step == Step::Failed) return Delivery::Failed;
    if (step == Step::Finished) complete = true;
  }
}

bool ParallelDecoder::Impl::Advance() {
  for (;;) {
    if (failure_ || stopped_) return false;
    if (aborted_) {
      stopped_ = true;
      return false;
    }
    switch (phase_) {
      case Phase::Serial:
      case Phase::Ended:
        return true;

      case Phase::Header: {
        if (lastStream_) {
          if (arrived_ > streamStart_) return Fail(BZ_PARAM_ERROR, streamStart_ + 1);
          return true;
        }
        // libbzip2 checks the header byte by byte: "BZh" and a block size digit.
        for (uint64_t k = 0; k < 4; ++k) {
          if (streamStart_ + k >= arrived_) return true;
          uint8_t byte = Byte(streamStart_ + k);
          bool ok = k < 3 ? byte == "BZh"[k] : byte >= '1' && byte <= '9';
          if (!ok) return Fail(BZ_DATA_ERROR_MAGIC, streamStart_ + k + 1);
        }
        level_ = Byte(streamStart_ + 3) - '0';
        expectAt_ = minEnd_ = (streamStart_ + 4) * 8;
        combined_ = 0;
        Prune(expectAt_);
        phase_ = Phase::Blocks;
        continue;
      }

      case Phase::Blocks: {
        Prune(expectAt_);
        Dispatch();
        // A piece of the next stream waits until this stream's end marker has been read.
        if (!jobs_.empty() && jobs_.front()->start == expectAt_) {
          std::shared_ptr<Job> head = jobs_.front();
          Job::State state;
          {
            std::lock_guard lock(mutex_);
            state = head->state;
          }
          if (state == Job::State::Queued || state == Job::State::Running) return true;
          const Delivery delivered = state == Job::State::Failed ? Delivery::Failed : Deliver(*head);
          if (delivered == Delivery::Stopped) return false;
          if (delivered == Delivery::Complete) {
            combined_ = CombineCrc(combined_, head->crc);
            joins_ = 0;
            expectAt_ = minEnd_ = head->end;
            jobs_.pop_front();
            consumer_.BlockEnd(expectAt_, combined_, level_);
            continue;
          }
          // The piece did not decode. When its own bits fail, or its block was read to
          // the end, the stream is broken here: the serial decoder finds where exactly.
          // Otherwise the piece may end at a magic that occurs by chance inside the
          // block: join it with the next piece.
          // Each join decodes the block again from its start; many chance magics in one
          // block are left to the serial decoder, whose work does not grow with them.
          if (head->definite || head->blockStarted || ++joins_ > kMaxJoins) {
            if (!StartSerial(head->delivered)) return false;
            continue;
          }
          minEnd_ = head->end;
          CancelJobs();
          continue;
        }
        const Magic* magic = CandidateAt(expectAt_);
        if (magic && magic->kind == MagicKind::End) {
          uint64_t last = expectAt_ + 79;  // the combined CRC's last bit
          if (last / 8 >= arrived_) {
            if (!finished_) return true;
            if (!StartSerial(0)) return false;
            continue;
          }
          uint64_t consumed = last / 8 + 1;
          if (static_cast<uint32_t>(Bits(expectAt_ + 48, 32)) != combined_) return Fail(BZ_DATA_ERROR, consumed);
          if (!StreamEnded(consumed)) return false;
          streamStart_ = consumed;
          phase_ = Phase::Header;
          continue;
        }
        // A block whose piece has no end yet, or no magic where one must be.
        bool known = magic ? finished_ || arrived_ * 8 - expectAt_ > MaxBlockBits(level_)
                           : finished_ || scanner_.next() > expectAt_ / 8;
        if (!known) return true;
        if (!StartSerial(0)) return false;
        continue;
      }
    }
  }
}

// From expectAt_ on, one libbzip2 decompressor reads the input as a serial decode would.
// A lead-in block puts the next bit at the same phase as in the input and carries the
// combined CRC of the blocks before; its output and the `skip` bytes already delivered
// are dropped.
bool ParallelDecoder::Impl::StartSerial(size_t skip) {
  CancelJobs();
  // The byte at expectAt_ is needed (and has arrived) only when the bit lies inside it.
  const uint8_t partial = expectAt_ % 8 ? Byte(expectAt_ / 8) : 0;
  const ResumePoint resume = ResumeAt(level_, combined_, expectAt_, partial);
  serialSkip_ = resume.leadOutput + skip;
  serialStreamStart_ = streamStart_;
  phase_ = Phase::Serial;
  serial_.strm.next_in = nullptr;
  serial_.strm.avail_in = 0;
  serial_.Init();
  const uint64_t from = (expectAt_ + 7) / 8;
  if (!FeedSerial(resume.bytes.data(), resume.bytes.size(), from)) return false;
  if (from < arrived_) {
    std::vector<uint8_t> rest(buf_.begin() + static_cast<ptrdiff_t>(from - bufBase_), buf_.end());
    if (!FeedSerial(rest.data(), rest.size(), arrived_)) return false;
  }
  buf_.clear();
  bufBase_ = arrived_;
  candidates_.clear();
  return true;
}

// The serial decode, as the classic loop: `end_offset` is the input offset just after
// the given bytes.
bool ParallelDecoder::Impl::FeedSerial(const uint8_t* data, size_t size, uint64_t end_offset) {
  bz_stream& s = serial_.strm;
  s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
  s.avail_in = static_cast<unsigned>(size);
  serialOut_.resize(kChunk);
  bool output_full = false;
  while (s.avail_in > 0 || output_full) {
    if (aborted_) {
      stopped_ = true;
      return false;
    }
    if (!serial_.live) {
      uint64_t here = end_offset - s.avail_in;
      if (lastStream_) return Fail(BZ_PARAM_ERROR, here + 1);
      serial_.Init();
      serialStreamStart_ = streamStart_ = here;
    }
    unsigned before = s.avail_in;
    s.next_out = serialOut_.data();
    s.avail_out = kChunk;
    int result = BZ2_bzDecompress(&s);
    size_t produced = kChunk - s.avail_out;
    output_full = s.avail_out == 0;
    if (result == BZ_OK) {
      if (!Emit(serialOut_.data(), produced)) return false;
      if (produced == 0 && s.avail_in == before) break;
    } else if (result == BZ_STREAM_END) {
      output_full = false;
      if (!Emit(serialOut_.data(), produced)) return false;
      char* rest = s.next_in;
      unsigned rest_size = s.avail_in;
      serial_.End();
      if (!StreamEnded(end_offset - rest_size)) return false;
      s.next_in = rest;
      s.avail_in = rest_size;
    } else {
      return Fail(result, end_offset - s.avail_in);
    }
  }
  return true;
}

bool ParallelDecoder::Impl::Backlogged() const {
  return phase_ == Phase::Blocks && jobs_.size() >= options_.blocksInFlight &&
         arrived_ - jobs_.back()->end / 8 > options_.readAhead;
}

void ParallelDecoder::Impl::WaitForHead() {
  if (jobs_.empty()) return;
  std::shared_ptr<Job> head = jobs_.front();
  std::unique_lock lock(mutex_);
  jobFinished_.wait(lock, [&] {
    return aborted_ || (head->state != Job::State::Queued && head->state != Job::State::Running);
  });
}

void ParallelDecoder::Impl::Trim() {
  uint64_t keep = phase_ == Phase::Header ? streamStart_ : phase_ == Phase::Blocks ? expectAt_ / 8 : arrived_;
  keep = std::min(keep, arrived_);
  uint64_t dead = keep - bufBase_;
  if (dead < (1u << 20) || dead < buf_.size() / 2) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(dead));
  bufBase_ = keep;
}

bool ParallelDecoder::Impl::Write(const uint8_t* data, size_t size) {
  if (failure_ || stopped_ || phase_ == Phase::Ended) return false;
  if (size == 0) return true;
  if (phase_ == Phase::Serial) {
    arrived_ += size;
    return FeedSerial(data, size, arrived_);
  }
  buf_.insert(buf_.end(), data, data + size);
  arrived_ += size;
  Scan(false);
  for (;;) {
    if (!Advance()) return false;
    if (!Backlogged()) break;
    WaitForHead();
  }
  Trim();
  return true;
}

bool ParallelDecoder::Impl::Poll() {
  if (failure_ || stopped_ || phase_ == Phase::Ended) return false;
  if (phase_ == Phase::Serial) return true;
  return Advance();
}

bool ParallelDecoder::Impl::Finish() {
  if (failure_ || stopped_) return false;
  finished_ = true;
  if (phase_ != Phase::Serial && phase_ != Phase::Ended) {
    Scan(true);
    for (;;) {
      if (!Advance()) return false;
      if (phase_ != Phase::Blocks || jobs_.empty()) break;
      WaitForHead();
    }
  }
  return !failure_ && !stopped_;
}

void ParallelDecoder::Impl::Abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  jobFinished_.notify_all();
}

bool ParallelDecoder::Impl::AtStreamStart() const {
  switch (phase_) {
    case Phase::Header: return arrived_ == streamStart_;
    case Phase::Serial: return !serial_.live;
    default: return false;
  }
}

uint64_t ParallelDecoder::Impl::StreamInput() const {
  if (phase_ == Phase::Serial) return serial_.live ? arrived_ - serialStreamStart_ : 0;
  return arrived_ - streamStart_;
}

uint64_t ParallelDecoder::Impl::Settled() const {
  switch (phase_) {
    case Phase::Header: return streamStart_;
    case Phase::Blocks: return expectAt_ / 8;
    default: return arrived_;
  }
}

ParallelDecoder::ParallelDecoder(DecodeConsumer& consumer, ParallelDecoderOptions options)
    : impl_(std::make_unique<Impl>(consumer, std::move(options))) {}
ParallelDecoder::~ParallelDecoder() = default;

bool ParallelDecoder::Write(const char* data, size_t size) {
  return impl_->Write(reinterpret_cast<const uint8_t*>(data), size);
}
bool ParallelDecoder::Poll() { return impl_->Poll(); }
bool ParallelDecoder::Finish() { return impl_->Finish(); }
void ParallelDecoder::Abort() { impl_->Abort(); }
const std::optional<DecodeFailure>& ParallelDecoder::failure() const { return impl_->failure_; }
bool ParallelDecoder::AtStreamStart() const { return impl_->AtStreamStart(); }
uint64_t ParallelDecoder::StreamInput() const { return impl_->StreamInput(); }
uint64_t ParallelDecoder::Settled() const { return impl_->Settled(); }

}  // namespace units::bzip2
