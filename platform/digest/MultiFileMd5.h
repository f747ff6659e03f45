// MD5 of several files side by side: each file takes a lane of an MD5 lane kernel, every
// step reads the next part of each file and hashes the blocks all of them have in one
// pass. A caller that has many files to hash keeps one of these busy: when a file ends
// its lane takes the next one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/digest/Md5.h"
#include "platform/digest/Md5Lanes.h"
#include "platform/Status.h"

namespace platform {

class MultiFileMd5 {
 public:
  // Widest lanes the hasher takes.
  static constexpr size_t kMaxLanes = 32;
  // Bytes read at a time for each lane: large enough that read calls cost little next to
  // the copy, small enough that the parts of 32 lanes (1 MiB) stay in a core's L2 cache
  // until they are hashed.
  static constexpr size_t kDefaultReadSize = 32 * 1024;

  // `readSize` is a multiple of 64 (raised to 64 at least); the kernel has at most
  // kMaxLanes lanes. At most `maxFiles` (at least 1) of them are busy at a time, each
  // with its file open.
  explicit MultiFileMd5(const Md5LaneKernel& kernel = BestMd5LaneKernel(), size_t readSize = kDefaultReadSize,
                        size_t maxFiles = kMaxLanes);

  size_t Lanes() const { return kernel_.lanes; }
  size_t Busy() const { return busy_; }
  bool HasFreeLane() const { return busy_ < maxFiles_; }

  // Opens the file at `path` for reading in a free lane (HasFreeLane()) and gives the
  // lane's number, below Lanes(); or the error of opening it, naming the path.
  Result<size_t> Add(const std::string& path);

  struct Finished {
    size_t lane = 0;
    Result<Md5Digest> digest;  // a read error names the path, with errno
  };
  // Reads the next part of every busy lane that has used up its bytes and hashes the
  // whole blocks that every busy lane has (each lane's own, through the scalar kernel,
  // when fewer are busy than the kernel's worthFrom). Files that ended or could not be read are
  // appended to `finished`; their lanes are free again. Does nothing when no lane is busy.
  void Step(std::vector<Finished>& finished);

 private:
  struct Lane {
    FileHandle file;
    std::string path;
    uint8_t* buffer = nullptr;  // readSize_ bytes of buffer_
    size_t start = 0;           // bytes [start, end) of buffer are read and not yet hashed
    size_t end = 0;
    bool atEnd = false;
    uint64_t hashed = 0;        // bytes through the kernel so far, whole blocks
    bool busy = false;
  };

  // Reads into the lane when it holds less than a block.
  Status Refill(Lane& lane);
  Md5Digest FinishLane(size_t index);
  // Too few lanes are busy for a pass to pay: each goes through the scalar kernel.
  void HashEachAlone();
  void Release(Lane& lane);

  Md5LaneKernel kernel_;
  size_t readSize_;
  size_t maxFiles_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::vector<Lane> lanes_;
  size_t busy_ = 0;
  alignas(64) std::array<uint32_t, 4 * kMaxLanes> words_{};
};

}  // namespace platform
