/*
 * Hashes several files at once, with the chaining words of all lanes interleaved in words_: word w
 * of lane i sits at w * lanes + i, the layout the kernel works on. Add puts a file into a free
 * lane. Each Step then refills the lanes, finishes those at the end of their file and moves the
 * rest forward. The caller repeats Step until Busy() is 0 and may add files between calls.
 */
#include "platform/digest/MultiFileMd5.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace platform {

// The read size is rounded down to whole blocks: 200 becomes 192. Clamping maxFiles to the lane
// count means HasFreeLane() implies that an idle lane exists.
MultiFileMd5::MultiFileMd5(const Md5LaneKernel& kernel, size_t readSize, size_t maxFiles)
    : kernel_(kernel),
      readSize_(std::max<size_t>(64, readSize / 64 * 64)),
      maxFiles_(std::clamp<size_t>(maxFiles, 1, kernel.lanes)),
      lanes_(kernel.lanes) {
  assert(kernel_.lanes >= 1 && kernel_.lanes <= kMaxLanes);
  buffer_ = std::make_unique_for_overwrite<uint8_t[]>(readSize_ * kernel_.lanes);
  for (size_t i = 0; i < lanes_.size(); ++i) lanes_[i].buffer = buffer_.get() + i * readSize_;
}

Result<size_t> MultiFileMd5::Add(const std::string& path) {
  const auto free = std::find_if(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return !lane.busy; });
  assert(HasFreeLane() && free != lanes_.end());
  // Opening comes before the lane is changed, so a failed open leaves the lane free and busy_ as
  // it was.
  FileHandle file = TRY(FileHandle::Open(path, O_RDONLY));
  const size_t index = static_cast<size_t>(free - lanes_.begin());
  Lane& lane = *free;
  lane.file = std::move(file);
  lane.path = path;
  lane.start = lane.end = 0;
  lane.atEnd = false;
  lane.hashed = 0;
  lane.busy = true;
  // With 8 lanes, lane 3 owns words 3, 11, 19 and 27. The others stay untouched, so a file can
  // join while its neighbours are midway.
  for (size_t w = 0; w < 4; ++w) words_[w * kernel_.lanes + index] = kMd5InitialWords[w];
  ++busy_;
  return index;
}

Status MultiFileMd5::Refill(Lane& lane) {
  if (lane.atEnd || lane.end - lane.start >= 64) return {};
  // Less than a block is left: it moves to the front and the rest of the part is read.
  const size_t left = lane.end - lane.start;
  std::memmove(lane.buffer, lane.buffer + lane.start, left);
  lane.start = 0;
  lane.end = left;
  Result<size_t> read = lane.file.Read(lane.buffer + lane.end, readSize_ - lane.end);
  if (!read) return Error{"cannot read " + lane.path, read.error().errnum};
  // At least one byte was asked for, since fewer than 64 were left over and readSize_ is at least
  // 64. A count of 0 therefore means the end of the file, not a full buffer.
  if (*read == 0) lane.atEnd = true;
  lane.end += *read;
  return {};
}

// The tail goes through an ordinary Md5 resumed from the lane's words, which adds padding and
// length. A 130-byte file arrives with hashed at 128 and 2 bytes in the buffer.
Md5Digest MultiFileMd5::FinishLane(size_t index) {
  Lane& lane = lanes_[index];
  uint32_t words[4];
  for (size_t w = 0; w < 4; ++w) words[w] = words_[w * kernel_.lanes + index];
  // A count of whole blocks with nothing partial is always a state a digest can be in.
  std::optional<Md5> md5 = Md5::Restore(LaneState(words, lane.hashed));
  assert(md5);
  md5->Update(lane.buffer + lane.start, lane.end - lane.start);
  return md5->Final();
}

void MultiFileMd5::Release(Lane& lane) {
  lane.file.Close();
  lane.path.clear();
  lane.busy = false;
  --busy_;
}

void MultiFileMd5::HashEachAlone() {
  const Md5LaneKernel& scalar = ScalarMd5LaneKernel();
  for (size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    const size_t blocks = (lane.end - lane.start) / 64;
    if (!lane.busy || blocks == 0) continue;
    alignas(64) uint32_t words[4];
    for (size_t w = 0; w < 4; ++w) words[w] = words_[w * kernel_.lanes + i];
    const uint8_t* data = lane.buffer + lane.start;
    scalar.compress(words, &data, blocks);
    for (size_t w = 0; w < 4; ++w) words_[w * kernel_.lanes + i] = words[w];
    lane.start += blocks * 64;
    lane.hashed += blocks * 64;
  }
}

void MultiFileMd5::Step(std::vector<Finished>& finished) {
  for (size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    if (!lane.busy) continue;
    if (Status read = Refill(lane); !read) {
      finished.push_back({i, read.error()});
      Release(lane);
    } else if (lane.atEnd && lane.end - lane.start < 64) {
      finished.push_back({i, FinishLane(i)});
      Release(lane);
    }
  }
  if (busy_ == 0) return;

  if (busy_ < kernel_.worthFrom) {
    HashEachAlone();
    return;
  }
  // The kernel moves all lanes by one count, so the shortest lane sets it: with 512, 512 and 3
  // blocks waiting, 3 are hashed.
  size_t blocks = SIZE_MAX;
  const uint8_t* anyData = nullptr;
  for (const Lane& lane : lanes_) {
    if (!lane.busy) continue;
    blocks = std::min(blocks, (lane.end - lane.start) / 64);
    anyData = lane.buffer + lane.start;
  }
  // A short read can leave a lane without a whole block; the next step reads on.
  if (blocks == 0) return;
  const uint8_t* data[kMaxLanes];
  for (size_t i = 0; i < lanes_.size(); ++i) {
    // The kernel reads idle lanes too, so they borrow a busy lane's bytes. Their words turn
    // meaningless until Add sets them again.
    data[i] = lanes_[i].busy ? lanes_[i].buffer + lanes_[i].start : anyData;
  }
  kernel_.compress(words_.data(), data, blocks);
  for (Lane& lane : lanes_) {
    if (!lane.busy) continue;
    lane.start += blocks * 64;
    lane.hashed += blocks * 64;
  }
}

}  // namespace platform
