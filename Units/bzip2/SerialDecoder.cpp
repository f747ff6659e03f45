#include "Units/bzip2/SerialDecoder.h"

#include <algorithm>

#include "Units/bzip2/BlockRepack.h"
#include "Units/bzip2/BlockScanner.h"
#include "Units/bzip2/Crc.h"

namespace units::bzip2 {
namespace {

constexpr size_t kScratch = 64 * 1024;
// A block that is still incomplete when a call returns has its bits checked again, as
// long as all its checks together decode no more than this many times its bits so far.
constexpr uint64_t kCheckBudget = 4;
// Bytes searched for markers at a time.
constexpr uint64_t kScanWindow = 64 * 1024;

uint64_t BytesFor(uint64_t bits) { return (bits + 7) / 8; }

}  // namespace

SerialDecoder::SerialDecoder() : scratch_(new char[kScratch]) {}
SerialDecoder::~SerialDecoder() = default;

void SerialDecoder::Start() {
  replay_.End();
  stage_ = Stage::Header;
  level_ = 9;
  handedOver_ = false;
  taken_ = callStart_ = expectAt_ = 0;
  combined_ = 0;
  held_.clear();
  heldBase_ = scannedTo_ = checkedBits_ = 0;
  pending_.clear();
  pendingAt_ = 0;
  skip_ = 0;
}

int SerialDecoder::Finish(int result) {
  stage_ = Stage::Ended;
  replay_.End();
  held_.clear();
  pending_.clear();
  return result;
}

// Takes the caller's bytes into held_ up to stream byte `upTo`; false when they run out first.
bool SerialDecoder::Gather(uint64_t upTo) {
  if (taken_ >= upTo) return true;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(avail_in, upTo - taken_));
  held_.insert(held_.end(), next_in, next_in + count);
  next_in += count;
  avail_in -= static_cast<unsigned>(count);
  taken_ += count;
  return taken_ >= upTo;
}

int SerialDecoder::Decompress() {
  callStart_ = taken_;
  auto bits = [&](uint64_t bit, unsigned count) {
    return ReadBits(held_.data(), held_.size(), heldBase_, bit, count);
  };
  for (;;) {
    switch (stage_) {
      case Stage::Header:
        // "BZh" and the block size digit, checked byte by byte.
        while (taken_ < 4) {
          if (avail_in == 0) return BZ_OK;
          const auto byte = static_cast<uint8_t>(*next_in);
          ++next_in;
          --avail_in;
          ++taken_;
          const bool ok = taken_ < 4 ? byte == "BZh"[taken_ - 1] : byte >= '1' && byte <= '9';
          if (!ok) return Finish(BZ_DATA_ERROR_MAGIC);
          level_ = byte - '0';
        }
        expectAt_ = 32;
        heldBase_ = 4;
        held_.clear();
        combined_ = 0;
        stage_ = Stage::Marker;
        break;

      case Stage::Marker: {
        // A block magic or the end marker, a byte at a time: the first byte tells which.
        if (!Gather(BytesFor(expectAt_ + 8))) return BZ_OK;
        const bool isEnd = bits(expectAt_, 8) == (kEndMagic >> 40);
        const uint64_t magic = isEnd ? kEndMagic : kBlockMagic;
        for (unsigned k = 1; k <= 6; ++k) {
          if (!Gather(BytesFor(expectAt_ + 8 * k))) return BZ_OK;
          if (bits(expectAt_ + 8 * (k - 1), 8) != ((magic >> (48 - 8 * k)) & 0xFF)) return StartReplay(0);
        }
        if (isEnd) {
          if (!Gather(BytesFor(expectAt_ + 80))) return BZ_OK;
          if (bits(expectAt_ + 48, 32) != combined_) return StartReplay(0);
          return Finish(BZ_STREAM_END);
        }
        stage_ = Stage::Block;
        scannedTo_ = heldBase_;
        checkedBits_ = 0;
        break;
      }

      case Stage::Block:
        // Nothing new: the bits so far were checked when they arrived.
        if (avail_in == 0) return BZ_OK;
        if (const int result = ReadBlock(); result != kBlockRead) return result;
        break;

      case Stage::Produce: {
        const size_t produced = block_.Produce(next_out, avail_out);
        next_out += produced;
        avail_out -= static_cast<unsigned>(produced);
        if (!block_.done()) return BZ_OK;  // the output room is used up
        if (!block_.valid()) return StartReplay(block_.produced());
        combined_ = CombineCrc(combined_, block_.crc());
        // Past the block: held_ keeps only the byte where the next marker starts.
        const uint64_t keepFrom = expectAt_ / 8;
        held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(keepFrom - heldBase_));
        heldBase_ = keepFrom;
        stage_ = Stage::Marker;
        break;
      }

      case Stage::Replay:
        return Replay();

      case Stage::Ended:
        return BZ_SEQUENCE_ERROR;
    }
  }
}

// Reads the block at expectAt_ with all of the call's input: kBlockRead when it was read to
// its end (its output comes next), else what the call returns.
int SerialDecoder::ReadBlock() {
  const uint64_t end = taken_ + avail_in;
  // The held bytes came with this call: they lie just before next_in, and the block is
  // read where it is. Otherwise the call's bytes join them.
  const bool inPlace = heldBase_ >= callStart_;
  const uint8_t* data;
  if (inPlace) {
    data = reinterpret_cast<const uint8_t*>(next_in) - (taken_ - heldBase_);
  } else {
    held_.insert(held_.end(), next_in, next_in + avail_in);
    data = held_.data();
  }
  const auto size = static_cast<size_t>(end - heldBase_);
  auto unjoin = [&] {
    if (!inPlace) held_.resize(static_cast<size_t>(taken_ - heldBase_));
  };

  // A marker after the block's header: the block may end before it. Only a check beyond
  // the budget asks (a block read whole in one call needs none), and the search stops at
  // the first marker: a piece that brings many small files' streams at once is not
  // searched to its end for each of them.
  const uint64_t gathered = end * 8 - expectAt_;
  bool mayEnd = false;
  while (checkedBits_ + gathered > kCheckBudget * gathered && !mayEnd && scannedTo_ < end) {
    const uint64_t from = std::max(heldBase_, scannedTo_ >= 6 ? scannedTo_ - 6 : 0);
    const uint64_t to = std::min(end, from + kScanWindow);
    found_.clear();
    BlockScanner().Scan(data + (from - heldBase_), static_cast<size_t>(to - from), from, true, found_);
    scannedTo_ = to;
    mayEnd = std::any_of(found_.begin(), found_.end(), [&](const Magic& m) { return m.bit >= expectAt_ + 80; });
  }
  // A marker in sight earns a check beyond the budget, though not without end: markers
  // that occur by chance inside the block would each buy one.
  const uint64_t budget = (mayEnd ? 2 * kCheckBudget : kCheckBudget) * gathered;
  if (checkedBits_ + gathered > budget) {
    unjoin();
    return StartReplay(0);
  }
  checkedBits_ += gathered;

  const uint64_t base = heldBase_ * 8;
  const BlockRead read = block_.Read(data, size, expectAt_ + 48 - base, end * 8 - base, level_, workspace_);
  if (read == BlockRead::NeedInput) {
    if (inPlace) held_.assign(data, data + size);
    next_in += avail_in;
    avail_in = 0;
    taken_ = end;
    return BZ_OK;
  }
  if (read == BlockRead::DataError) {
    unjoin();
    return StartReplay(0);
  }
  // The bytes after the block's last one stay with the caller until its output is out.
  // The block's bytes are kept: libbzip2 reads them again if its CRC turns out wrong.
  const uint64_t endBit = base + block_.endBit();
  const uint64_t upTo = std::max(BytesFor(endBit), taken_);
  if (inPlace) {
    held_.assign(data, data + (upTo - heldBase_));
  } else {
    held_.resize(static_cast<size_t>(upTo - heldBase_));
  }
  next_in += upTo - taken_;
  avail_in -= static_cast<unsigned>(upTo - taken_);
  taken_ = upTo;
  blockStart_ = expectAt_;
  expectAt_ = endBit;
  stage_ = Stage::Produce;
  return kBlockRead;
}

// Libbzip2 goes on from the start of the block at expectAt_ (or, with `delivered`, from
// the start of the block just read, whose first `delivered` bytes went out already).
int SerialDecoder::StartReplay(uint64_t delivered) {
  if (stage_ == Stage::Produce) expectAt_ = blockStart_;
  const uint64_t byte = expectAt_ / 8;
  ResumePoint resume;
  if (expectAt_ == 32) {
    // The stream's first block: libbzip2 starts from the stream's own header, no lead-in
    // needed (most small files are one block).
    resume.bytes = {'B', 'Z', 'h', static_cast<uint8_t>('0' + level_)};
  } else {
    resume = ResumeAt(level_, combined_, expectAt_, held_[static_cast<size_t>(byte - heldBase_)]);
  }
  pending_ = std::move(resume.bytes);
  pending_.insert(pending_.end(), held_.begin() + static_cast<ptrdiff_t>(BytesFor(expectAt_) - heldBase_), held_.end());
  pendingAt_ = 0;
  skip_ = resume.leadOutput + delivered;
  held_.clear();
  replay_.strm.next_in = nullptr;
  replay_.strm.avail_in = 0;
  replay_.Init();
  stage_ = Stage::Replay;
  handedOver_ = true;
  return Replay();
}

int SerialDecoder::Replay() {
  bz_stream& s = replay_.strm;
  for (;;) {
    const bool fromPending = pendingAt_ < pending_.size();
    if (fromPending) {
      s.next_in = reinterpret_cast<char*>(pending_.data() + pendingAt_);
      s.avail_in = static_cast<unsigned>(pending_.size() - pendingAt_);
    } else {
      s.next_in = const_cast<char*>(next_in);
      s.avail_in = avail_in;
    }
    const bool skipping = skip_ > 0;
    if (skipping) {
      s.next_out = scratch_.get();
      s.avail_out = static_cast<unsigned>(std::min<uint64_t>(kScratch, skip_));
    } else {
      s.next_out = next_out;
      s.avail_out = avail_out;
    }
    const unsigned inBefore = s.avail_in;
    const unsigned outBefore = s.avail_out;
    const int result = BZ2_bzDecompress(&s);
    const unsigned used = inBefore - s.avail_in;
    const unsigned produced = outBefore - s.avail_out;
    if (fromPending) {
      pendingAt_ += used;
    } else {
      next_in += used;
      avail_in -= used;
      taken_ += used;
    }
    if (skipping) {
      skip_ -= produced;
    } else {
      next_out += produced;
      avail_out -= produced;
    }
    if (result == BZ_STREAM_END) {
      // Bytes reported as taken in cannot be handed back: a stream that libbzip2 ends
      // among them is one our decoder misread, and it counts as damaged.
      return Finish(pendingAt_ < pending_.size() ? BZ_DATA_ERROR : BZ_STREAM_END);
    }
    if (result != BZ_OK) return Finish(result);
    // On the caller's input and output, one call as libbzip2 makes it.
    if (!fromPending && !skipping) return BZ_OK;
    if (!skipping && avail_out == 0) return BZ_OK;
    if (used == 0 && produced == 0) return BZ_OK;  // waiting for input
  }
}

}  // namespace units::bzip2
