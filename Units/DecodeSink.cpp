#include "Units/DecodeSink.h"

#include <bzlib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "Units/DownloaderThread.h"
#include "Units/Transfer.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Exception.h"
#include "platform/Paths.h"

namespace units {
namespace {

constexpr size_t kOutputBufferSize = 65536;

// A library that cannot be initialised leaves nothing sensible to do: stop the process
// naming the condition, whatever the build type.
void Require(bool ok, const char* condition) {
  if (ok) return;
  std::fprintf(stderr, "Assertion failed: %s\n", condition);
  std::fflush(stderr);
  std::abort();
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// The decompressor, the digest and the output buffer of the current entry. The
// decompressor and the digest always belong to the entry that the run's currentFile
// designates.
struct DecodeState {
  bz_stream stream{};
  bool streamActive = false;
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> digest{EVP_MD_CTX_new()};
  std::unique_ptr<char[]> buffer{new char[kOutputBufferSize]};
  // The file being written, as created on disk; empty once its stream has completed
  // (or when nothing was created), so that only an unfinished file is ever removed.
  std::string targetPath;
  bool digestMismatch = false;  // some file of this phase did not match its digest

  DecodeState() { Require(digest != nullptr, "EVP_MD_CTX_new() != nullptr"); }
  ~DecodeState() { EndStream(); }
  DecodeState(const DecodeState&) = delete;
  DecodeState& operator=(const DecodeState&) = delete;

  // Starts the digest and the decompressor for a new entry (ending any previous one).
  void StartEntry() {
    Require(EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) == 1,
            "EVP_DigestInit_ex(digest, EVP_md5(), nullptr) == 1");
    Require(StartStream() == BZ_OK, "BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK");
  }
  // The input not taken in yet stays: the next stream may begin in the same block.
  int StartStream() {
    EndStream();
    char* next_in = stream.next_in;
    unsigned avail_in = stream.avail_in;
    stream = bz_stream{};  // default allocation hooks
    stream.next_in = next_in;
    stream.avail_in = avail_in;
    int result = BZ2_bzDecompressInit(&stream, 0, 0);
    streamActive = result == BZ_OK;
    return result;
  }
  void EndStream() {
    if (streamActive) BZ2_bzDecompressEnd(&stream);
    streamActive = false;
  }
  uint64_t EntryInputBytes() const {
    return (static_cast<uint64_t>(stream.total_in_hi32) << 32) | stream.total_in_lo32;
  }
};

void DecodeStateDeleter::operator()(DecodeState* state) const { delete state; }

namespace {

bool IsEndMarker(const File& entry) { return entry.size == 0 && entry.path.empty(); }

// Creates (or empties) the file of an entry below the current directory. A path that
// would leave the installation folder is refused like a file that cannot be created.
platform::FileHandle CreateTarget(const std::string& utf8_path, std::string& disk, int& error) {
  disk.clear();
  if (!platform::IsSafeListPath(utf8_path)) {
    error = EACCES;
    return {};
  }
  std::string candidate = platform::DiskPath(utf8_path).string();
  int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  error = fd < 0 ? errno : 0;
  if (fd >= 0) disk = std::move(candidate);
  return platform::FileHandle(fd);
}

// Writes all of data; returns the number of bytes written (fewer on failure, errno set).
size_t WriteAll(int fd, const char* data, size_t length) {
  size_t written = 0;
  while (written < length) {
    ssize_t n = ::write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

}  // namespace

std::string SizeText(int64_t received, int64_t total) {
  auto amount = [](int64_t bytes) {
    char text[64];
    if (bytes > 1'000'000'000) {
      std::snprintf(text, sizeof text, "%.1lf GB", static_cast<double>(bytes) * 0.000000001);
    } else {
      std::snprintf(text, sizeof text, "%.0lf MB", static_cast<double>(bytes) * 0.000001);
    }
    return std::string(text);
  };
  // Nothing to fetch has no meaningful share; show 0% rather than divide by zero.
  unsigned percent = total > 0 ? static_cast<unsigned>(100 * received / total) : 0u;
  char share[32];
  std::snprintf(share, sizeof share, " (%u%%)", percent);
  return amount(received) + " of " + amount(total) + share;
}

namespace {

class Sink {
 public:
  Sink(TDownloaderThread& run, DecodeState& state) : run_(run), state_(state) {}

  size_t Consume(char* data, size_t n);

 private:
  File& Current() { return (*run_.fileList)[run_.currentFile]; }
  bool OpenFirstEntry();
  bool OpenNextEntry();
  bool FinishEntry(size_t produced);
  void ReportShortWrite(size_t written, size_t produced, int error);
  void UpdateDisplay();

  TDownloaderThread& run_;
  DecodeState& state_;
};

bool Sink::OpenFirstEntry() {
  File& entry = Current();
  std::string path = ToUtf8(entry.path);
  // The running executable cannot be overwritten while it runs: its new version goes
  // beside it, and the replacement script swaps them.
  std::string target = path;
  if (path == platform::ExecutablePath().filename().string()) target += ".new";
  int error = 0;
  run_.outputFile = CreateTarget(target, state_.targetPath, error);
  if (!run_.outputFile.IsOpen()) {
    platform::MessageBox(run_.StatusText(16), std::to_string(error), platform::MbIcon::Error);
    return false;
  }
  state_.StartEntry();
  run_.SetStatusTag(-4);
  run_.ShowTransferLabels(true);
  run_.report.SetStatusText(run_.StatusText(4) + path)
      .SetFilePosition(0)
      .SetFileMax(entry.size)
      .SetSpeedText("");
  run_.Apply();
  run_.receivedAtLastTick = 0;
  return true;
}

bool Sink::OpenNextEntry() {
  File& entry = Current();
  std::string path = ToUtf8(entry.path);
  int error = 0;
  run_.outputFile = CreateTarget(path, state_.targetPath, error);
  if (!run_.outputFile.IsOpen()) {
    platform::MessageBox(path, std::to_string(error), platform::MbIcon::None);
    return false;
  }
  state_.StartEntry();
  run_.report.SetStatusText(run_.StatusText(4) + path).SetFilePosition(0).SetFileMax(entry.size);
  return true;
}

void Sink::ReportShortWrite(size_t written, size_t produced, int error) {
  platform::MessageBox(
      "n = " + std::to_string(written) + ", sizeof(buffer) - strm.avail_out = " + std::to_string(produced),
      std::to_string(error), platform::MbIcon::Error);
}

// The current entry's stream has ended with `produced` more bytes in the buffer: write
// them, check the file, and move on to the next entry. False aborts the transfer.
bool Sink::FinishEntry(size_t produced) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_length = 0;
  EVP_DigestUpdate(state_.digest.get(), state_.buffer.get(), produced);
  EVP_DigestFinal_ex(state_.digest.get(), digest, &digest_length);
  size_t written = WriteAll(run_.outputFile.get(), state_.buffer.get(), produced);
  if (written != produced) {
    ReportShortWrite(written, produced, errno);
    return false;
  }
  run_.outputFile.Close();
  state_.EndStream();
  std::string written_path = std::exchange(state_.targetPath, std::string());

  File& finished = Current();
  if (digest_length != finished.hash.size() ||
      !std::equal(finished.hash.begin(), finished.hash.end(), digest)) {
    std::string path = ToUtf8(finished.path);
    platform::MessageBox("Hashes mismatch!", path, platform::MbIcon::Error);
    // The file is wrong: remember it so the run cannot end as a success, and remove it
    // so that no later check can take it for current on its timestamp alone.
    state_.digestMismatch = true;
    ::unlink(written_path.c_str());
  }

  // Move on. Only the end marker ends the phase: a listed entry whose size is unknown
  // (0) still has its stream in the sequence.
  std::vector<File>& files = *run_.fileList;
  ++run_.currentFile;
  if (run_.currentFile >= files.size() || IsEndMarker(files[run_.currentFile])) return true;
  return OpenNextEntry();
}

size_t Sink::Consume(char* data, size_t n) {
  if (run_.receivedBytes == 0 && !state_.streamActive) {
    if (!OpenFirstEntry()) return 0;
  }

  bz_stream& strm = state_.stream;
  strm.next_in = data;
  strm.avail_in = static_cast<unsigned>(n);
  bool output_full = false;
  // A call that fills the whole buffer may leave decoded data inside the decompressor
  // although all input is taken: keep calling until it has room to spare.
  while (strm.avail_in > 0 || output_full) {
    std::vector<File>& files = *run_.fileList;
    if (!state_.streamActive) {
      if (run_.currentFile >= files.size() || IsEndMarker(files[run_.currentFile])) {
        if (strm.avail_in == 0) break;
        // Bytes after the last stream of the phase: nothing can take them.
        run_.lastDecodeResult = BZ_PARAM_ERROR;
        platform::MessageBox(std::string(data, n), "BZ_Error: " + std::to_string(BZ_PARAM_ERROR),
                             platform::MbIcon::None);
        return 0;
      }
    }
    unsigned remaining_before = strm.avail_in;
    strm.next_out = state_.buffer.get();
    strm.avail_out = kOutputBufferSize;
    int result = BZ2_bzDecompress(&strm);
    run_.lastDecodeResult = result;
    size_t produced = kOutputBufferSize - strm.avail_out;
    output_full = strm.avail_out == 0;

    if (result == BZ_OK) {
      EVP_DigestUpdate(state_.digest.get(), state_.buffer.get(), produced);
      size_t written = WriteAll(run_.outputFile.get(), state_.buffer.get(), produced);
      if (written != produced) {
        ReportShortWrite(written, produced, errno);
        return 0;
      }
      if (produced == 0 && strm.avail_in == remaining_before) break;  // nothing more to do
    } else if (result == BZ_STREAM_END) {
      output_full = false;
      // The next entry's stream may follow in the same block; the fresh decompressor
      // that FinishEntry starts must go on from where this one stopped reading.
      char* rest = strm.next_in;
      unsigned rest_size = strm.avail_in;
      if (!FinishEntry(produced)) return 0;
      strm.next_in = rest;
      strm.avail_in = rest_size;
    } else if (result == BZ_DATA_ERROR_MAGIC) {
      // Not bzip2 where a stream should start: keep the reply's text for the caller,
      // and leave the entry ready for its stream to arrive in another reply.
      run_.serverText.assign(strm.next_in - (remaining_before - strm.avail_in), remaining_before);
      if (state_.StartStream() != BZ_OK) throw platform::Exception("309");
      run_.receivedBytes += static_cast<int64_t>(n - remaining_before);
      return 0;
    } else {
      run_.outputFile.Close();
      state_.EndStream();
      platform::MessageBox(std::string(data, n), "BZ_Error: " + std::to_string(result),
                           platform::MbIcon::None);
      return 0;
    }
  }

  run_.receivedBytes += static_cast<int64_t>(n);
  UpdateDisplay();
  return n;
}

void Sink::UpdateDisplay() {
  run_.report.SetTotalPosition(run_.receivedBytes)
      .SetFilePosition(static_cast<int64_t>(state_.EntryInputBytes()))
      .SetSizeText(SizeText(run_.receivedBytes, run_.totalBytes));
  run_.nowTick = platform::QueryPerformanceCounter();
  if (run_.nowTick - run_.lastTick > run_.frequency) {
    double seconds = static_cast<double>(run_.nowTick - run_.lastTick) / static_cast<double>(run_.frequency);
    double speed = static_cast<double>(run_.receivedBytes - run_.receivedAtLastTick) / seconds;
    run_.report.SetSpeedText(SpeedText(speed));
    run_.lastTick = run_.nowTick;
    run_.receivedAtLastTick = run_.receivedBytes;
  }
  run_.Apply();
}

}  // namespace

size_t DecodeSink(char* data, size_t size, size_t count, void* userdata) {
  auto& run = *static_cast<TDownloaderThread*>(userdata);
  if (!run.decoder) run.decoder.reset(new DecodeState);
  size_t n = size * count;
  if (n == 0) return 0;
  if (run.fileList == nullptr || run.currentFile >= run.fileList->size()) return 0;
  return GuardCallback(run, [&] { return Sink(run, *run.decoder).Consume(data, n); });
}

void BeginDecodePhase(TDownloaderThread& run) {
  run.decoder.reset(new DecodeState);
  run.receivedBytes = 0;
}

bool AtEntryStart(const TDownloaderThread& run) {
  return !run.decoder || !run.decoder->streamActive || run.decoder->EntryInputBytes() == 0;
}

bool DigestMismatchSeen(const TDownloaderThread& run) { return run.decoder && run.decoder->digestMismatch; }

void AbandonPartialFile(TDownloaderThread& run) {
  run.outputFile.Close();
  if (!run.decoder || run.decoder->targetPath.empty()) return;
  ::unlink(run.decoder->targetPath.c_str());
  run.decoder->targetPath.clear();
}

std::string CompressText(std::string_view text) {
  unsigned capacity = static_cast<unsigned>(static_cast<double>(text.size()) * 1.01 + 1) + 600;
  std::string out(capacity, '\0');
  std::string source(text);
  int result = BZ2_bzBuffToBuffCompress(out.data(), &capacity, source.data(),
                                        static_cast<unsigned>(source.size()), 9, 0, 0);
  Require(result == BZ_OK, "BZ2_bzBuffToBuffCompress(...) == BZ_OK");
  out.resize(capacity);
  return out;
}

}  // namespace units
