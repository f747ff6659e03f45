#include "Units/fetch/KeptBlocks.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Units/bzip2/BlockDecoder.h"
#include "Units/chunks/ChunkIndex.h"
#include "Units/chunks/ContentChunker.h"
#include "Units/fetch/BlockAtBits.h"
#include "Units/fetch/DecodePhase.h"
#include "Units/fetch/EntryWriter.h"
#include "Units/fetch/Fetch.h"
#include "Units/fetch/RangeFetch.h"
#include "Units/fetch/ResumableFetch.h"
#include "Units/fetch/StagedFile.h"
#include "Units/fetch/Transfer.h"
#include "Units/list/ListPath.h"
#include "Units/run/DownloadSettings.h"
#include "platform/FileHandle.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/digest/Sha256.h"

namespace units {
namespace fs = std::filesystem;
namespace {

constexpr size_t kReadPiece = 1 << 20;
// The fetched blocks of one request are decoded at once, before they are written: what
// they decode to is held together, beside the request's bytes and a decoder's tables
// (about 5 MB) per core.
constexpr uint64_t kMaxWindowDecoded = 24 << 20;
constexpr size_t kDecodeThreads = 4;

// The extension of a list path's file name, lower case ("" without one).
std::string ExtensionOf(std::string_view path) {
  const size_t name = path.find_last_of("\\/");
  const std::string_view file = name == std::string_view::npos ? path : path.substr(name + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(file.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

struct DigestHash {
  size_t operator()(const platform::Sha256Digest& digest) const {
    size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

// Where a block's bytes lie in a source.
struct KeptChunk {
  size_t source = 0;
  uint64_t offset = 0;
};

// The index as the list names it: fetched whole with a plain GET, at most
// kMaxChunkIndexSize bytes, and refused unless its SHA-256 is the listed one.
class IndexSink final : public ByteSink {
 public:
  size_t Write(const char* data, size_t size) override {
    if (bytes.size() + size > chunks::kMaxChunkIndexSize) return 0;
    bytes.append(data, size);
    return size;
  }
  std::string bytes;
};

std::optional<chunks::ChunkIndex> FetchIndex(Transfer& transfer, const std::string& url, const File& entry) {
  IndexSink sink;
  RequestBounds bounds;
  bounds.total = std::chrono::seconds(300);
  bounds.minimumRate = 1000;
  bounds.rateGrace = std::chrono::seconds(30);
  const TransferResult result = transfer.Get(url, sink, bounds);
  if (!result.ok || result.httpStatus != 200) return std::nullopt;
  if (platform::Sha256Of(sink.bytes) != *entry.indexSha256) return std::nullopt;
  platform::Result<chunks::ChunkIndex> index =
      chunks::ReadChunkIndex(std::span(reinterpret_cast<const uint8_t*>(sink.bytes.data()), sink.bytes.size()));
  if (!index) return std::nullopt;
  // An index of another version of the file is no guide to this one.
  if (entry.usize >= 0 && index->uncompressedSize != static_cast<uint64_t>(entry.usize)) return std::nullopt;
  return std::move(*index);
}

BlockRecord RecordOf(const chunks::IndexBlock& block) {
  return BlockRecord{block.bitOffset, block.bitLength, block.crc, block.length, block.sha256};
}

// The bytes of the .bz2 that a range request brings for the block.
ByteSpan SpanOf(const chunks::IndexBlock& block) {
  const chunks::BlockBytes bytes = chunks::BytesOf(block);
  return {bytes.first, bytes.end};
}

class Assembly {
 public:
  Assembly(const RunContext& run, DecodePhase& phase, const std::vector<fs::path>& sources)
      : run_(run), phase_(phase), entry_(*phase.Current()), sources_(sources) {}

  RunResult<KeptBlocksOutcome> Run();

 private:
  using Outcome = RunResult<KeptBlocksOutcome>;
  static Outcome WholeFile() { return KeptBlocksOutcome::WholeFile; }
  bool Stopping() const { return run_.worker.Terminated(); }

  bool FindKeptChunks();
  bool WorthFetching(uint64_t indexBytes) const;
  Outcome Assemble(Transfer& transfer);
  // The blocks [first, end) written in order, the missing ones fetched in one request.
  enum class Step { Written, Failed, Stopped };
  Step WriteWindow(Transfer& transfer, size_t first, size_t end, EntryWriter& writer);
  size_t WindowEnd(size_t first) const;
  bool DecodeFetched(size_t first, size_t end, const std::vector<ByteSpan>& spans,
                     const std::vector<std::string>& fetched, std::vector<std::string>& decoded) const;
  bool CopyKept(size_t block, EntryWriter& writer);
  // A count of the .bz2's bytes as the bars count the entry: scaled to its listed size.
  int64_t Scaled(uint64_t compressedBytes) const;

  const RunContext& run_;
  DecodePhase& phase_;
  const File entry_;
  const std::vector<fs::path>& sources_;
  std::string url_;
  chunks::ChunkIndex index_;
  std::vector<std::optional<KeptChunk>> kept_;
  std::vector<platform::FileHandle> sourceFiles_;
  std::string copied_;
};

// Cuts every source as the publisher cut the new file and notes, for each block, a
// chunk of a source with the same bytes. False when the run is to stop.
bool Assembly::FindKeptChunks() {
  std::unordered_map<platform::Sha256Digest, std::vector<size_t>, DigestHash> wanted;
  for (size_t i = 0; i < index_.blocks.size(); ++i) wanted[index_.blocks[i].sha256].push_back(i);
  kept_.assign(index_.blocks.size(), std::nullopt);
  std::vector<char> piece(kReadPiece);
  std::vector<chunks::Chunk> found;
  for (size_t s = 0; s < sources_.size(); ++s) {
    platform::Result<platform::FileHandle> file =
        platform::FileHandle::Open(platform::PathToUtf8(sources_[s]), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    sourceFiles_.emplace_back();
    if (!file) continue;
    chunks::ChunkDigester digester(index_.chunking);
    for (;;) {
      if (Stopping()) return false;
      platform::Result<size_t> read = file->Read(piece.data(), piece.size());
      if (!read) break;
      found.clear();
      if (*read == 0) {
        digester.Finish(found);
      } else {
        digester.Feed(std::span(reinterpret_cast<const uint8_t*>(piece.data()), *read), found);
      }
      for (const chunks::Chunk& chunk : found) {
        const auto it = wanted.find(chunk.sha256);
        if (it == wanted.end()) continue;
        for (size_t block : it->second) {
          if (!kept_[block] && index_.blocks[block].length == chunk.length) kept_[block] = KeptChunk{s, chunk.offset};
        }
      }
      if (*read == 0) break;
    }
    sourceFiles_.back() = std::move(*file);
  }
  return true;
}

bool Assembly::WorthFetching(uint64_t indexBytes) const {
  std::vector<ByteSpan> missing;
  bool anyKept = false;
  for (size_t i = 0; i < index_.blocks.size(); ++i) {
    if (kept_[i]) {
      anyKept = true;
      continue;
    }
    missing.push_back(SpanOf(index_.blocks[i]));
  }
  uint64_t fetched = indexBytes;
  for (const ByteSpan& span : MergeSpans(std::move(missing))) fetched += span.Size();
  return anyKept && fetched * 100 <= index_.compressedSize * kMaxFetchedPercent;
}

// The blocks from `first` on whose missing bits fit one request.
size_t Assembly::WindowEnd(size_t first) const {
  size_t ranges = 0;
  uint64_t bytes = 0;
  uint64_t decoded = 0;  // what the fetched blocks decode to, held until written
  uint64_t lastEnd = 0;
  size_t end = first;
  for (; end < index_.blocks.size(); ++end) {
    if (kept_[end]) continue;
    const ByteSpan span = SpanOf(index_.blocks[end]);
    const uint64_t from = span.first, to = span.end;
    const bool joins = ranges > 0 && from <= lastEnd + kMergeGap;
    // A joined range brings the gap before it too.
    const uint64_t added = joins ? to - std::min(to, lastEnd) : to - from;
    const size_t newRanges = ranges + (joins ? 0 : 1);
    const uint64_t decodedAfter = decoded + index_.blocks[end].length;
    if (ranges > 0 &&
        (newRanges > kMaxRangesPerRequest || bytes + added > kMaxRequestBytes || decodedAfter > kMaxWindowDecoded)) {
      break;
    }
    ranges = newRanges;
    bytes += added;
    decoded = decodedAfter;
    lastEnd = std::max(lastEnd, to);
  }
  return end;
}

bool Assembly::CopyKept(size_t block, EntryWriter& writer) {
  const chunks::IndexBlock& record = index_.blocks[block];
  const platform::FileHandle& file = sourceFiles_[kept_[block]->source];
  copied_.resize(record.length);
  size_t have = 0;
  while (have < copied_.size()) {
    platform::Result<size_t> read = file.ReadAt(copied_.data() + have, copied_.size() - have, kept_[block]->offset + have);
    if (!read || *read == 0) return false;
    have += *read;
  }
  // The source may have changed since it was cut.
  if (platform::Sha256Of(copied_) != record.sha256) return false;
  return writer.Write(copied_.data(), copied_.size()).ok();
}

int64_t Assembly::Scaled(uint64_t compressedBytes) const {
  if (index_.compressedSize == 0) return entry_.size;
  const double share = static_cast<double>(compressedBytes) / static_cast<double>(index_.compressedSize);
  return static_cast<int64_t>(share * static_cast<double>(entry_.size));
}

// Decodes the fetched blocks among [first, end) on several threads, each with its own
// tables; false when any of them is not the recorded block.
bool Assembly::DecodeFetched(size_t first, size_t end, const std::vector<ByteSpan>& spans,
                             const std::vector<std::string>& fetched, std::vector<std::string>& decoded) const {
  std::vector<size_t> blocks;
  for (size_t i = first; i < end; ++i) {
    if (!kept_[i]) blocks.push_back(i);
  }
  decoded.assign(end - first, std::string());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    bzip2::BlockWorkspace workspace;
    for (size_t n = next++; n < blocks.size() && !failed; n = next++) {
      const size_t i = blocks[n];
      const BlockRecord record = RecordOf(index_.blocks[i]);
      const auto span = std::find_if(spans.begin(), spans.end(), [&](const ByteSpan& s) {
        return s.first <= FirstByteOf(record) && EndByteOf(record) <= s.end;
      });
      const std::string& bytes = fetched[static_cast<size_t>(span - spans.begin())];
      if (!DecodeBlockAt(bytes, span->first, record, index_.level, workspace, decoded[i - first])) failed = true;
    }
  };
  // A few threads: the blocks of one request are few, and each thread's tables take 5 MB.
  const size_t threads = std::min<size_t>({blocks.size(), std::max(1u, std::thread::hardware_concurrency()), kDecodeThreads});
  std::vector<std::future<void>> workers;
  try {
    for (size_t t = 1; t < threads; ++t) workers.push_back(std::async(std::launch::async, work));
  } catch (const std::system_error&) {
    // No thread to be had: the threads there are, this one among them, do the rest.
  }
  work();
  for (std::future<void>& worker : workers) worker.get();
  return !failed;
}

Assembly::Step Assembly::WriteWindow(Transfer& transfer, size_t first, size_t end, EntryWriter& writer) {
  std::vector<ByteSpan> wanted;
  for (size_t i = first; i < end; ++i) {
    if (kept_[i]) continue;
    wanted.push_back(SpanOf(index_.blocks[i]));
  }
  const std::vector<ByteSpan> spans = MergeSpans(std::move(wanted));
  std::vector<std::string> fetched;
  if (!spans.empty()) {
    // The bars move while the ranges arrive, from where the window's first missing block
    // starts.
    const int64_t from = Scaled(spans.front().first);
    uint64_t shown = 0;
    auto arriving = [&](uint64_t received) {
      phase_.AssemblyReached(from + Scaled(received), static_cast<int64_t>(received - shown));
      shown = received;
    };
    auto answer = FetchSpans(transfer, url_, spans, index_.compressedSize, arriving);
    if (!answer) return answer.error().why == RangeFailure::Stopped ? Step::Stopped : Step::Failed;
    fetched = std::move(*answer);
  }
  std::vector<std::string> decoded;
  if (!DecodeFetched(first, end, spans, fetched, decoded)) return Step::Failed;
  fetched.clear();
  for (size_t i = first; i < end; ++i) {
    if (Stopping()) return Step::Stopped;
    if (kept_[i]) {
      if (!CopyKept(i, writer)) return Step::Failed;
    } else if (!writer.Write(decoded[i - first].data(), decoded[i - first].size())) {
      return Step::Failed;
    }
    decoded[i - first] = std::string();
    phase_.AssemblyReached(Scaled(SpanOf(index_.blocks[i]).end), 0);
  }
  return Step::Written;
}

RunResult<KeptBlocksOutcome> Assembly::Assemble(Transfer& transfer) {
  const fs::path target = phase_.TargetOf(phase_.Cursor());
  platform::Result<StagedFile> file = StagedFile::Create(target);
  if (!file) return WholeFile();  // the whole-file fetch names the failure
  EntryWriter writer(entry_, std::move(*file), /*resumable=*/false);
  phase_.BeginAssembly();
  for (size_t first = 0; first < index_.blocks.size();) {
    const size_t end = WindowEnd(first);
    const Step step = WriteWindow(transfer, first, end, writer);
    if (step == Step::Stopped) return RunError::Stopped();
    if (step == Step::Failed) return WholeFile();
    first = end;
  }
  // Every block was right, so only a wrong index can make a wrong file: then the whole
  // file decides, not a box about these blocks.
  if (!writer.IsListedFileSoFar()) return WholeFile();
  // The new file replaces the old one, which Windows refuses while it is open.
  sourceFiles_.clear();
  if (!phase_.EndAssembly(std::move(writer))) {
    if (phase_.Fault()) return *phase_.Fault();
    return RunError::TransferFailed(&entry_, "").Closing();
  }
  return KeptBlocksOutcome::Placed;
}

RunResult<KeptBlocksOutcome> Assembly::Run() {
  const platform::TThread& worker = run_.worker;
  std::unique_ptr<Transfer> transfer = Transfer::Create(run_.limits, [&worker] { return worker.Terminated(); });
  if (!transfer) return WholeFile();
  url_ = PerFileAddress(run_.settings.address, entry_.path);
  std::optional<chunks::ChunkIndex> index = FetchIndex(*transfer, url_ + chunks::kChunkIndexSuffix, entry_);
  if (Stopping()) return RunError::Stopped();
  if (!index) return WholeFile();
  index_ = std::move(*index);
  if (!FindKeptChunks()) return RunError::Stopped();
  const uint64_t indexBytes = chunks::kChunkIndexHeaderSize + index_.blocks.size() * chunks::kChunkIndexBlockSize;
  if (!WorthFetching(indexBytes)) return WholeFile();
  return Assemble(*transfer);
}

bool SizeFits(const fs::path& path, int64_t wanted) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return false;
  if (wanted < 0) return true;
  const auto want = static_cast<uintmax_t>(wanted);
  return size >= want / 16 && size <= want * 16 + 1;
}

}  // namespace

std::vector<fs::path> KeptBlockSources(DecodePhase& phase, const std::string& installDir,
                                       const std::vector<std::string>& formerPaths) {
  std::vector<fs::path> sources;
  const File* current = phase.Current();
  // Without an index there is nothing to match blocks against.
  if (current == nullptr || !current->indexSha256) return sources;
  const File entry = *current;
  const fs::path own = phase.TargetOf(phase.Cursor());
  if (!own.empty() && SizeFits(own, entry.usize)) sources.push_back(own);
  const std::string extension = ExtensionOf(entry.path);
  size_t others = 0;
  auto consider = [&](const std::string& path) {
    if (others >= kMaxOtherSources || ExtensionOf(path) != extension || !IsSafeListPath(path)) return;
    const fs::path disk = InstallPath(installDir, path);
    if (disk == own || std::find(sources.begin(), sources.end(), disk) != sources.end()) return;
    if (!SizeFits(disk, entry.usize)) return;
    sources.push_back(disk);
    ++others;
  };
  for (const std::string& path : formerPaths) consider(path);
  const std::vector<File>& entries = phase.Entries();
  for (size_t i = phase.Cursor() + 1; i < entries.size() && !IsEndMarker(entries[i]); ++i) consider(entries[i].path);
  return sources;
}

bool MayHoldKeptBlocks(const std::string& installDir, const File& entry, const std::vector<std::string>& formerPaths) {
  if (IsEndMarker(entry) || !entry.indexSha256 || !IsSafeListPath(entry.path)) return false;
  if (SizeFits(InstallPath(installDir, entry.path), entry.usize)) return true;
  const std::string extension = ExtensionOf(entry.path);
  return std::any_of(formerPaths.begin(), formerPaths.end(), [&](const std::string& path) {
    return ExtensionOf(path) == extension && IsSafeListPath(path) && SizeFits(InstallPath(installDir, path), entry.usize);
  });
}

void MoveKeptBlockEntriesForward(std::vector<File>& files, const std::string& installDir,
                                 const std::vector<std::string>& formerPaths) {
  auto small = std::find_if(files.begin(), files.end(), [](const File& entry) {
    return IsEndMarker(entry) || entry.size <= LargeFileThreshold;
  });
  auto end = std::find_if(small, files.end(), [](const File& entry) { return IsEndMarker(entry); });
  std::stable_partition(small, end, [&](const File& entry) { return MayHoldKeptBlocks(installDir, entry, formerPaths); });
}

RunResult<KeptBlocksOutcome> FetchWithKeptBlocks(const RunContext& run, DecodePhase& phase,
                                                 const std::vector<fs::path>& sources) {
  const File* entry = phase.Current();
  if (entry == nullptr || !entry->indexSha256 || sources.empty()) return KeptBlocksOutcome::WholeFile;
  const fs::path target = phase.TargetOf(phase.Cursor());
  // An earlier attempt's staged bytes are continued by the whole-file fetch: cheaper.
  if (target.empty() || ResumableBytes(target, *entry) > 0) return KeptBlocksOutcome::WholeFile;
  Assembly assembly(run, phase, sources);
  return assembly.Run();
}

}  // namespace units
