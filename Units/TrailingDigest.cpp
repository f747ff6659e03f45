/*
 * Hashes a file while it is still being written, by reading it back on one thread per digest. The
 * writer announces progress through Written, and each thread follows up to that mark; Md5SoFar
 * waits for the MD5 thread to catch up, while Finish waits for every thread, joins them and takes
 * the final digests. The mark, the progress counts and the first failure are shared under one
 * mutex, with one condition variable waking both sides.
 */
#include "Units/TrailingDigest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace units {
namespace {

// Small enough that a piece read back stays in the core's cache while it is hashed.
constexpr size_t kPieceSize = 256 << 10;

}  // namespace

struct TrailingDigest::Reader {
  std::optional<platform::Md5> md5;
  std::optional<platform::Sha256> sha256;
  uint64_t read = 0;  // bytes hashed; written by the reader's thread under the mutex
  std::thread thread;

  void Update(const char* data, size_t size) {
    if (md5) md5->Update(data, size);
    if (sha256) sha256->Update(data, size);
  }
};

TrailingDigest::TrailingDigest(platform::FileHandle file, uint64_t written, bool withSha256,
                               std::function<bool()> stopRequested)
    : file_(std::move(file)), stopRequested_(std::move(stopRequested)), written_(written) {
  readers_.push_back(std::make_unique<Reader>());
  readers_.back()->md5.emplace();
  if (withSha256) {
    readers_.push_back(std::make_unique<Reader>());
    readers_.back()->sha256.emplace();
  }
  // Every reader exists before the first thread starts: the threads never see the vector change.
  try {
    for (auto& reader : readers_) {
      Reader& own = *reader;
      // The reference stays good because the vector holds pointers: a Reader does not move.
      own.thread = std::thread([this, &own] { Follow(own); });
    }
  } catch (...) {
    // No thread to spare: the ones started end before the object is gone.
    Cancel();
    // The destructor does not run for a constructor that throws, and destroying a thread that is
    // still joinable would end the program.
    throw;
  }
}

TrailingDigest::~TrailingDigest() { Cancel(); }

void TrailingDigest::Follow(Reader& reader) {
  std::vector<char> buffer(kPieceSize);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return cancelled_ || failure_ || finishing_ || reader.read < written_; });
    if (cancelled_ || failure_) return;
    if (reader.read >= written_) return;  // finishing, and everything is hashed
    const uint64_t at = reader.read;
    // With 600 KiB written, the pieces are 256, 256 and 88 KiB. A short read is fine: read
    // advances by what arrived and the next round asks for the rest.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, written_ - at));
    // Reading and hashing happen without the mutex, so the threads run side by side and Written is
    // not held up.
    lock.unlock();

    std::optional<platform::Error> failed;
    ssize_t got = -1;
    if (stopRequested_ && stopRequested_()) {
      failed = platform::Error{"reading back the staged file: stopped", ECANCELED};
    } else {
      do {
        got = ::pread(file_.get(), buffer.data(), want, static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        failed = platform::ErrnoError("cannot read back the staged file");
      } else if (got == 0) {
        // want is at least 1 here, so zero bytes means the file is shorter than announced; going
        // round again would never end.
        failed = platform::Error{"cannot read back the staged file: it ends early", EIO};
      } else {
        reader.Update(buffer.data(), static_cast<size_t>(got));
      }
    }

    lock.lock();
    if (failed) {
      // The first failure is the one reported; it also ends the other reader, which is woken
      // below.
      if (!failure_) failure_ = std::move(*failed);
    } else {
      reader.read += static_cast<uint64_t>(got);
    }
    changed_.notify_all();
  }
}

void TrailingDigest::Written(uint64_t end) {
  {
    std::lock_guard lock(mutex_);
    // The mark never moves back, so a smaller end changes nothing.
    written_ = std::max(written_, end);
  }
  changed_.notify_all();
}

platform::Status TrailingDigest::WaitFor(const std::vector<Reader*>& readers, uint64_t end,
                                         std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] {
    return cancelled_ || failure_ ||
           std::all_of(readers.begin(), readers.end(), [end](const Reader* r) { return r->read >= end; });
  });
  if (failure_) return *failure_;
  if (cancelled_) return platform::Error{"reading back the staged file: cancelled", ECANCELED};
  return {};
}

platform::Result<platform::Md5Digest> TrailingDigest::Md5SoFar() {
  std::unique_lock lock(mutex_);
  // The constructor puts the MD5 reader first; a slower SHA-256 reader is not waited for.
  Reader& md5Reader = *readers_.front();
  TRY(WaitFor({&md5Reader}, written_, lock));
  // The reader waits for more to be written, which only this thread can declare: its
  // digest stays still while it is read here.
  return md5Reader.md5->Peek();
}

platform::Result<TrailingDigest::Digests> TrailingDigest::Finish(uint64_t end) {
  std::vector<Reader*> all;
  for (auto& reader : readers_) all.push_back(reader.get());
  {
    std::unique_lock lock(mutex_);
    written_ = std::max(written_, end);
    finishing_ = true;
    changed_.notify_all();
    platform::Status caughtUp = WaitFor(all, end, lock);
    if (!caughtUp) {
      cancelled_ = true;
      changed_.notify_all();
      // Join needs the mutex free: a reader must take it again to see cancelled_ and return.
      lock.unlock();
      Join();
      return std::move(caughtUp).error();
    }
  }
  // Once the threads have ended, the digests can be finalised without the lock.
  Join();
  Digests digests;
  for (Reader* reader : all) {
    if (reader->md5) digests.md5 = reader->md5->Final();
    if (reader->sha256) digests.sha256 = reader->sha256->Final();
  }
  return digests;
}

bool TrailingDigest::ReadFailed() const {
  std::lock_guard lock(mutex_);
  // A requested stop is also stored as a failure, with ECANCELED, and does not count as a read
  // error.
  return failure_ && failure_->errnum != ECANCELED;
}

void TrailingDigest::Cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
  Join();
}

void TrailingDigest::Join() {
  for (auto& reader : readers_) {
    // The test lets Join run twice, as when the destructor follows Finish.
    if (reader->thread.joinable()) reader->thread.join();
  }
}

}  // namespace units
