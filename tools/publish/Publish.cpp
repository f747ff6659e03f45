#include "tools/publish/Publish.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "Units/list/FileMode.h"
#include "Units/list/ListPath.h"
#include "Units/list/Removals.h"
#include "Units/list/UpdateList.h"
#include "Units/trust/Channel.h"
#include "Units/trust/Signature.h"
#include "Units/bzip2/ParallelEncoder.h"
#include "Units/chunks/ChunkIndex.h"
#include "tools/publish/ChunkLayout.h"
#include "tools/publish/LauncherKey.h"
#include "tools/publish/PublishedCheck.h"
#include "tools/publish/RemovalHistory.h"
#include "tools/publish/SigningKey.h"
#include "tools/publish/SourceFile.h"
#include "tools/publish/WindowsNames.h"

namespace publish {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::FileHandle;
using platform::Result;
using platform::Status;

constexpr int kBlockSize100k = 9;
constexpr size_t kMaxProblemsShown = 20;

Error SystemError(const std::string& what, const fs::path& path, int errnum) {
  return Error{what + " " + path.string(), errnum};
}

// Counts what the compressing threads have read and reports it.
class ProgressCounter {
 public:
  ProgressCounter(std::function<void(const Progress&)> report, size_t files, uint64_t bytes)
      : report_(std::move(report)) {
    progress_.filesTotal = files;
    progress_.bytesTotal = bytes;
  }
  void Read(uint64_t bytes) { Add(0, bytes); }
  void FileDone() { Add(1, 0); }

 private:
  void Add(size_t files, uint64_t bytes) {
    if (!report_) return;
    std::lock_guard lock(mutex_);
    progress_.filesDone += files;
    progress_.bytesDone += bytes;
    // A file may have grown since it was measured.
    progress_.bytesTotal = std::max(progress_.bytesTotal, progress_.bytesDone);
    report_(progress_);
  }

  std::function<void(const Progress&)> report_;
  std::mutex mutex_;
  Progress progress_;
};

// The digests of an opened file, in one pass over it.
Result<ContentDigests> HashFile(SourceFile& source, ProgressCounter& counter) {
  platform::Md5 md5;
  platform::Sha256 sha256;
  auto bytes = source.ReadAll([&](const char* data, size_t size) -> Status {
    md5.Update(data, size);
    sha256.Update(data, size);
    counter.Read(size);
    return {};
  });
  if (!bytes) return bytes.error();
  return ContentDigests{platform::Md5Hex(md5.Final()), platform::Sha256Hex(sha256.Final()), *bytes};
}

// Staging files and the second names of replaced files start with this: short, so that
// they fit in any folder that can hold the longest legal name, and with a leading dot
// that keeps them apart from the published files.
constexpr const char* kStagingPrefix = ".publish-";

constexpr char kSignatureName[] = "files.xml.minisig";

struct Compressed {
  ContentDigests source;  // of the uncompressed bytes that went into the stream
  int64_t size = 0;
  platform::TemporaryFile staging;  // the finished .bz2, still under its temporary name
  // With a chunk index: the finished index, under its temporary name, and its SHA-256.
  std::optional<platform::TemporaryFile> indexStaging;
  std::string indexSha256;
};

// The index beside the finished .bz2 of `compressed`: written and flushed under a
// temporary name beside `index_target`.
Status StageIndex(const ChunkLayout& layout, const fs::path& index_target, Compressed& compressed) {
  auto index = layout.Index(static_cast<uint64_t>(compressed.size));
  if (!index) return Error{"cannot index " + compressed.staging.Path().string() + ": " + index.error().context};
  auto bytes = units::chunks::WriteChunkIndex(*index);
  if (!bytes) return Error{"cannot index " + compressed.staging.Path().string() + ": " + bytes.error().context};
  auto out = platform::TemporaryFile::CreateBeside(index_target, kStagingPrefix);
  if (!out) return Error{"cannot create a file in " + index_target.parent_path().string(), out.error().errnum};
  if (Status written = out->File().WriteAll(*bytes); !written) {
    return SystemError("cannot write", out->Path(), written.error().errnum);
  }
  if (Status synced = out->File().Sync(); !synced) return SystemError("cannot write", out->Path(), synced.error().errnum);
  if (Status closed = out->File().CloseChecked(); !closed) {
    return SystemError("cannot write", out->Path(), closed.error().errnum);
  }
  compressed.indexSha256 = platform::Sha256Hex(platform::Sha256Of(*bytes));
  compressed.indexStaging = std::move(*out);
  return {};
}

// Compresses `source` into a new staging file beside `target` (one bzip2 stream, block size
// 9, its blocks compressed on up to `workers` threads), hashing the source bytes on the
// way, and flushes it to disk. With `index_target`, the blocks are cut at content-defined
// boundaries and their index is staged for that name as well. The caller renames them
// into place once every file of the run is ready, so a failed run changes no published
// file.
Result<Compressed> CompressFile(SourceFile& source, const fs::path& shown, const fs::path& target, unsigned workers,
                                const std::optional<fs::path>& index_target, ProgressCounter& counter) {
  auto out = platform::TemporaryFile::CreateBeside(target, kStagingPrefix);
  if (!out) return Error{"cannot create a file in " + target.parent_path().string(), out.error().errnum};

  Compressed result{.source = {}, .size = 0, .staging = std::move(*out), .indexStaging = {}, .indexSha256 = {}};
  platform::TemporaryFile& staging = result.staging;
  std::optional<Error> write_error;
  units::bzip2::ParallelEncoder encoder({kBlockSize100k, workers}, [&](const uint8_t* data, size_t size) {
    if (Status written = staging.File().WriteAll(data, size); !written) {
      write_error = SystemError("cannot write", staging.Path(), written.error().errnum);
      return false;
    }
    result.size += static_cast<int64_t>(size);
    return true;
  });
  auto encoder_error = [&]() -> Error {
    if (write_error) return *write_error;
    return Error{"cannot compress " + shown.string() + ": " + encoder.error()};
  };
  std::optional<ChunkLayout> layout;
  if (index_target) layout.emplace(encoder, units::chunks::kDefaultChunking, kBlockSize100k);

  platform::Md5 md5;
  platform::Sha256 sha256;
  auto read = source.ReadAll([&](const char* data, size_t size) -> Status {
    md5.Update(data, size);
    sha256.Update(data, size);
    counter.Read(size);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (!(layout ? layout->Write(bytes, size) : encoder.Write(bytes, size))) return encoder_error();
    return {};
  });
  if (!read) return read.error();
  result.source.bytes = *read;
  if (layout && !layout->Finish()) return encoder_error();
  if (!encoder.Finish()) return encoder_error();
  if (Status synced = staging.File().Sync(); !synced) return SystemError("cannot write", staging.Path(), synced.error().errnum);
  if (Status closed = staging.File().CloseChecked(); !closed) {
    return SystemError("cannot write", staging.Path(), closed.error().errnum);
  }
  if (layout) TRY(StageIndex(*layout, *index_target, result));
  result.source.md5 = platform::Md5Hex(md5.Final());
  result.source.sha256 = platform::Sha256Hex(sha256.Final());
  return result;
}

std::string ToListPath(const std::string& relative) {
  std::string out = relative;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string EscapePath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// A time stamp greater than every one a client may have stored from the previous
// list. Clients compare the stored value as binary64, so only bit patterns of positive
// finite numbers take part (for those, integer order and binary64 order agree).
uint64_t NewestTimestamp(const UpdateList& list) {
  constexpr uint64_t kPositiveInfinityBits = 0x7FF0000000000000ULL;
  uint64_t newest = 0;
  for (const ListEntry& entry : list.entries) {
    if (entry.timestamp < kPositiveInfinityBits) newest = std::max(newest, entry.timestamp);
  }
  return newest;
}

std::string Octal(unsigned value) {
  char text[12];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

std::string UsizeAttribute(const ListEntry& entry) {
  return entry.usize ? " usize=\"" + std::to_string(*entry.usize) + "\"" : std::string();
}

std::string Sha256Attribute(const ListEntry& entry) {
  return entry.sha256.empty() ? std::string() : " sha256=\"" + entry.sha256 + "\"";
}

std::string IndexSha256Attribute(const ListEntry& entry) {
  return entry.indexSha256.empty() ? std::string() : " index-sha256=\"" + entry.indexSha256 + "\"";
}

// The chunk index's name beside a .bz2.
fs::path IndexPathOf(const fs::path& compressed) {
  fs::path index = compressed;
  index += units::chunks::kChunkIndexSuffix;
  return index;
}

struct Job {
  std::string relative;  // "/"-separated, relative to the game folder
  fs::path source;       // its name in the game folder (or the launcher's file)
  // What is read: `source`, or for a symbolic link the file it led to when the folder was
  // listed; and that file's identity then, which the opened file must have.
  fs::path readFrom;
  FileIdentity identity;
  fs::path target;       // where its .bz2 is published
  ListEntry entry;       // flags, path and mode filled in; sizes, hash, timestamp by the worker
  bool compressed = false;
  bool repaired = false;  // compressed again because its kept .bz2 did not decode to it
  bool relaid = false;    // compressed again to lay out its blocks for a chunk index
  // Checks the opened file before it is published; empty for game files. The launcher
  // of a signed list must carry the signing key.
  std::function<Status(const SourceFile&)> checkOpened;
  // The new .bz2 until it is renamed to `target`; removed with the job when the run
  // fails before that.
  std::optional<platform::TemporaryFile> staging;
  // Its new chunk index, likewise, until it is renamed beside `target`.
  std::optional<platform::TemporaryFile> indexStaging;
};

// What one publish works on: the game's files and, apart, the launcher.
struct Work {
  fs::path gameDir, outDir;
  std::vector<Job> jobs;
  std::optional<Job> self;
};

// --- Gather ----------------------------------------------------------------------------

// The game and output folders (made absolute), which must differ, and the launcher's
// file when one is given.
Status ResolveFolders(const Options& options, Work& work, std::optional<fs::path>& self_file) {
  std::error_code ec;
  work.gameDir = fs::weakly_canonical(options.gameDir, ec);
  if (ec || !fs::is_directory(work.gameDir)) return Error{"not a folder: " + options.gameDir.string()};
  fs::create_directories(options.outDir, ec);
  work.outDir = fs::weakly_canonical(options.outDir, ec);
  if (ec || !fs::is_directory(work.outDir)) return Error{"cannot create the folder " + options.outDir.string()};
  if (work.gameDir == work.outDir) return Error{"the output folder must differ from the game folder"};
  if (options.self) {
    self_file = fs::weakly_canonical(*options.self, ec);
    if (ec || !fs::is_regular_file(*self_file)) return Error{"not a file: " + options.self->string()};
  }
  return {};
}

constexpr size_t kMaxStoredNameBytes = 255;

// The output folder's lock: an exclusive flock on a small file in it, held until the
// publish ends. The file holds the holder's process id and exists only while a run holds
// it: the holder removes it before releasing it, so a waiter that then gets a lock on a
// file no longer under that name starts over.
class OutputFolderLock {
 public:
  OutputFolderLock(std::string path, FileHandle file) : path_(std::move(path)), file_(std::move(file)) {}
  OutputFolderLock(OutputFolderLock&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), file_(std::move(other.file_)) {}
  OutputFolderLock(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(OutputFolderLock&&) = delete;
  ~OutputFolderLock() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  FileHandle file_;  // closing it releases the lock
};

bool StillUnderName(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

Result<OutputFolderLock> LockOutputFolder(const fs::path& out_dir, bool no_wait,
                                          const std::function<void(const std::string&)>& log) {
  const std::string path = (out_dir / kPublishLockName).string();
  for (;;) {
    auto file = FileHandle::Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (!file) return Error{"cannot open the lock file " + path, file.error().errnum};
    auto holder = [&] {
      char text[64] = {};
      const ssize_t got = ::pread(file->get(), text, sizeof text - 1, 0);
      std::string pid(text, got > 0 ? static_cast<size_t>(got) : 0);
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      return pid.empty() ? std::string("another publish run") : "the publish run with process id " + pid;
    };
    if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return platform::ErrnoError("cannot lock " + path);
      if (no_wait) return Error{out_dir.string() + " is being published by " + holder() + " (--no-wait given)"};
      log("waiting for " + holder() + ", which is publishing into " + out_dir.string());
      while (::flock(file->get(), LOCK_EX) != 0) {
        if (errno != EINTR) return platform::ErrnoError("cannot lock " + path);
      }
    }
    if (!StillUnderName(file->get(), path)) continue;  // its holder removed it meanwhile
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file->get(), 0) != 0 || ::pwrite(file->get(), pid.data(), pid.size(), 0) < 0) {
      return platform::ErrnoError("cannot write " + path);
    }
    return OutputFolderLock(path, std::move(*file));
  }
}

// A symbolic link is published with the content it leads to, so it must lead to a file
// inside the game folder: a link to a private file elsewhere would publish that file.
// Returns that file, which is what is read later.
Result<fs::path> LinkTargetInside(const fs::path& link, const fs::path& game_dir) {
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return Error{"cannot follow the symbolic link " + link.string() + ": " + ec.message()};
  const fs::path inside = target.lexically_relative(game_dir);
  if (inside.empty() || *inside.begin() == "..") {
    return Error{"cannot publish " + link.string() + ": it is a symbolic link to " + target.string() +
                 ", outside the game folder " + game_dir.string()};
  }
  return target;
}

// The permission bits a game file needs: the owner reads and writes, execute bits and
// read for group and others as the file has them. Write for others, set-uid, set-gid and
// sticky never travel to players. A link gives the bits of the file it leads to.
unsigned RecordedMode(fs::perms perms) { return 0600u | (static_cast<unsigned>(perms) & 0155u); }

// Every regular file of the game folder becomes a job, leaving out the output folder and
// the launcher; the launcher becomes a job of its own, listed by its file name alone. A
// folder that cannot be read or a link that leads in a circle stops the walk: refused
// with the path, as nothing could be published complete.
Status GatherFilesOrRefuse(const Options& options, const std::optional<fs::path>& self_file, Work& work,
                           const std::function<void(const std::string&)>& log) {
  auto unreadable = [](const fs::path& path, const std::error_code& error) {
    return Error{"cannot read " + path.string() + ": " + error.message()};
  };
  std::error_code ec;
  fs::recursive_directory_iterator it(work.gameDir, ec);
  if (ec) return unreadable(work.gameDir, ec);
  // A step that fails mostly fails to open the folder it was about to enter.
  fs::path current = work.gameDir;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& item = *it;
    current = item.path();
    const bool folder = item.is_directory(ec);
    if (ec) return unreadable(item.path(), ec);
    const bool link = item.is_symlink(ec);
    if (ec) return unreadable(item.path(), ec);
    if (folder) {
      if (link) log("skipped " + item.path().string() + " (a link to a folder is not followed)");
      if (fs::equivalent(item.path(), work.outDir, ec)) it.disable_recursion_pending();
      ec.clear();
      continue;
    }
    const fs::file_status status = item.status(ec);
    if (ec) return unreadable(item.path(), ec);
    if (!fs::is_regular_file(status)) {
      log("skipped " + item.path().string() + " (not a regular file)");
      continue;
    }
    fs::path read_from = item.path();
    if (link) {
      auto target = LinkTargetInside(item.path(), work.gameDir);
      if (!target) return target.error();
      read_from = *target;
    }
    auto identity = IdentityOf(read_from);
    if (!identity) return identity.error();
    const bool is_self = self_file && fs::equivalent(item.path(), *self_file, ec);
    ec.clear();
    if (is_self) continue;
    Job job;
    job.relative = item.path().lexically_relative(work.gameDir).generic_string();
    job.source = item.path();
    job.readFrom = read_from;
    job.identity = *identity;
    job.target = work.outDir / (job.relative + ".bz2");
    job.entry.path = ToListPath(job.relative);
    job.entry.mode = RecordedMode(status.permissions());
    for (const auto& glob : options.criticalGlobs) job.entry.critical |= MatchesGlob(glob, job.relative);
    for (const auto& glob : options.onceGlobs) job.entry.once |= MatchesGlob(glob, job.relative);
    work.jobs.push_back(std::move(job));
  }
  if (ec) return unreadable(current, ec);
  std::sort(work.jobs.begin(), work.jobs.end(), [](const Job& a, const Job& b) { return a.relative < b.relative; });

  if (self_file) {
    Job job;
    // A launcher replaces itself by a file written beside it, so its entry is its file
    // name alone, wherever it lies below the game folder.
    job.relative = self_file->filename().string();
    job.source = *self_file;
    job.readFrom = *self_file;
    auto identity = IdentityOf(*self_file);
    if (!identity) return identity.error();
    job.identity = *identity;
    job.target = work.outDir / (job.relative + ".bz2");
    job.entry.path = ToListPath(job.relative);
    work.self = std::move(job);
  }
  return {};
}

// --- Check names -----------------------------------------------------------------------

// Every name must be one a Windows client can write, and no two may fold to the same
// name (a Windows client sees paths that differ only in letter case as one file).
Status CheckNames(const Work& work) {
  std::vector<std::string> problems;
  auto check = [&problems](const Job& job) {
    if (std::string problem = WindowsPathProblem(job.relative); !problem.empty()) {
      problems.push_back(job.relative + ": " + problem);
    }
    // The server stores the file under its name plus ".bz2", which most file systems
    // must hold in 255 bytes.
    const size_t name_bytes = job.target.filename().string().size();
    if (name_bytes > kMaxStoredNameBytes) {
      problems.push_back(job.relative + ": its compressed form's name (" + std::to_string(name_bytes) +
                         " bytes with \".bz2\") is longer than " + std::to_string(kMaxStoredNameBytes) + " bytes");
    }
  };
  if (work.self) check(*work.self);
  for (const Job& job : work.jobs) check(job);

  std::map<std::string, std::string> folded;
  auto claim = [&](const std::string& relative) {
    auto [it, inserted] = folded.emplace(platform::FoldCase(relative), relative);
    if (!inserted && it->second == relative) {
      problems.push_back(relative + ": the launcher (--self) is published under this name too");
    } else if (!inserted) {
      problems.push_back(relative + ": differs from " + it->second + " only in letter case, which Windows cannot tell apart");
    }
  };
  if (work.self) claim(work.self->relative);
  for (const Job& job : work.jobs) claim(job.relative);
  for (const Job& job : work.jobs) {
    for (size_t slash = job.relative.find('/'); slash != std::string::npos; slash = job.relative.find('/', slash + 1)) {
      auto clash = folded.find(platform::FoldCase(job.relative.substr(0, slash)));
      if (clash != folded.end()) {
        problems.push_back(clash->second + ": is a file, but " + job.relative + " needs a folder of that name");
      }
    }
  }
  if (problems.empty()) return {};

  std::sort(problems.begin(), problems.end());
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  std::string message = "these files cannot be published, since a Windows client could not write them:";
  for (size_t i = 0; i < problems.size() && i < kMaxProblemsShown; ++i) message += "\n  " + problems[i];
  if (problems.size() > kMaxProblemsShown) {
    message += "\n  ... and " + std::to_string(problems.size() - kMaxProblemsShown) + " more";
  }
  return Error{message};
}

// --- Read the previous list ------------------------------------------------------------

// What the previous run left, read back: refused when it cannot be used, the error
// followed by `advice` (what is lost without it, what to do); with --force an empty one
// stands in for it.
template <class T>
Result<T> PreviousOrForced(Result<T> previous, bool force, const std::string& advice,
                           const std::function<void(const std::string&)>& log) {
  if (previous) return previous;
  if (!force) return Error{previous.error().Message() + "\n" + advice};
  log("ignored (--force): " + previous.error().Message());
  return T{};
}

// The previous list decides which files are unchanged and how new the time stamps of
// changed ones must be; without it launchers could keep old copies of changed files.
Result<UpdateList> ReadPreviousList(Result<UpdateList> read, bool force,
                                    const std::function<void(const std::string&)>& log) {
  return PreviousOrForced(std::move(read), force,
                          "Without it, changed files may not be listed as newer than the copies players have. "
                          "Repair or remove it, or give --force to publish as if there were none.",
                          log);
}

// The record the previous list binds by its SHA-256 (removed-sha256), read with the
// launchers' own reader. Whatever publish carries over it signs, so it takes only the
// record it wrote itself: anyone who may write the output folder could otherwise add
// paths that the next signed list tells every launcher to remove. An empty record when
// the list names none and there is no removed.xml.
Result<units::RemovalRecord> ReadBoundRecord(const fs::path& record_file, const std::string& listed_sha256) {
  if (listed_sha256.empty()) {
    struct stat info {};
    if (::stat(record_file.c_str(), &info) != 0 && errno == ENOENT) return units::RemovalRecord{};
    return Error{record_file.string() + " is there, but files.xml names no removal record (its root carries no "
                                        "removed-sha256)"};
  }
  auto bytes = platform::ReadWholeFile(record_file.string());
  if (!bytes) return Error{"cannot read the removal record " + record_file.string(), bytes.error().errnum};
  if (!units::IsBoundRecord(*bytes, listed_sha256)) {
    return Error{record_file.string() + " is not the removal record that files.xml names: its SHA-256 differs "
                                        "from removed-sha256 there, so it was changed after publish wrote it"};
  }
  auto record = units::ParseRemovalRecord(*bytes);
  if (!record) return Error{"cannot read the removal record " + record_file.string() + ": " + record.error().Message()};
  return record;
}

// When the file at `path` was last written; nothing when there is none.
std::optional<timespec> ModificationTime(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

// What was removed before is remembered for good: without it, players who missed the
// run that removed a file would keep it.
Result<units::RemovalRecord> ReadPreviousRecord(const fs::path& record_file, const UpdateList& previous, bool force,
                                                const std::function<void(const std::string&)>& log) {
  const std::string advice =
      previous.removedSha256.empty()
          ? "Remove it, or give --force to start a new removal record."
          : "Without it, files removed earlier would stay on players' disks. Put back the removed.xml that publish "
            "wrote, or give --force to start a new removal record.";
  return PreviousOrForced(ReadBoundRecord(record_file, previous.removedSha256), force, advice, log);
}

// --- Stage -----------------------------------------------------------------------------

// Folders first, once, so the workers only create files; a folder in the place of a .bz2
// would only show when renaming, after other files were already replaced.
Status PrepareTargets(const Work& work) {
  std::error_code ec;
  for (const Job& job : work.jobs) {
    fs::create_directories(job.target.parent_path(), ec);
    if (ec) return Error{"cannot create the folder " + job.target.parent_path().string() + ": " + ec.message()};
  }
  auto refuse_folder_target = [&ec](const Job& job) -> Status {
    if (fs::is_directory(fs::symlink_status(job.target, ec))) {
      return Error{"cannot publish " + job.relative + ": " + job.target.string() + " is a folder"};
    }
    return {};
  };
  for (const Job& job : work.jobs) {
    TRY(refuse_folder_target(job));
  }
  if (work.self) return refuse_folder_target(*work.self);
  return {};
}

// --- Compress --------------------------------------------------------------------------

// What the previous publish left that decides what one job does.
struct Previous {
  std::map<std::string, ListEntry> byPath;  // its entries
  uint64_t newest = 0;                      // its newest time stamp; 0 for none
  // When its files.xml was written: a kept .bz2 changed later is decoded and checked.
  std::optional<timespec> listWritten;
  bool verifyAll = false;                   // decode and check every kept .bz2 (--verify)
};

// Whether the .bz2 published for `before` (`published` its status) still stands for the
// file with `source`'s content: the same digest and size as listed, and decoding to that
// content whenever it may have changed since the last publish (always with --verify).
bool KeepsPublished(const Job& job, const ListEntry& before, const struct stat& published,
                    const ContentDigests& source, const Previous& previous, unsigned workers) {
  if (source.md5 != before.hash || published.st_size != before.size) return false;
  if (!previous.verifyAll && !ChangedSince(published, previous.listWritten)) return true;
  return DecodesTo(job.target, source, workers);
}

// Whether the job's file gets a chunk index: it is at least `index_from` bytes long, and
// the index's name beside its .bz2 is one a file system holds.
bool WantsIndex(const Job& job, const SourceFile& source, uint64_t index_from) {
  return static_cast<uint64_t>(source.Opened().st_size) >= index_from &&
         IndexPathOf(job.target).filename().string().size() <= kMaxStoredNameBytes;
}

// The index the previous list names for a kept .bz2 (`published` its status), when it is
// still there, unchanged, and fits the .bz2 and the opened file; nothing otherwise.
std::optional<units::chunks::ChunkIndex> KeptIndex(const Job& job, const ListEntry& before,
                                                   const struct stat& published, const SourceFile& source) {
  if (before.indexSha256.empty()) return std::nullopt;
  return ReadKeptIndex(IndexPathOf(job.target), before.indexSha256, static_cast<uint64_t>(published.st_size),
                       static_cast<uint64_t>(source.Opened().st_size));
}

// Whether the kept .bz2 still holds its blocks where `index` says, checked whenever the
// .bz2 itself is decoded (KeepsPublished): the index's digest already vouches for its own
// bytes.
bool KeepsIndex(const Job& job, const units::chunks::ChunkIndex& index, const struct stat& published,
                const Previous& previous, unsigned workers) {
  if (!previous.verifyAll && !ChangedSince(published, previous.listWritten)) return true;
  return BlocksMatchIndex(job.target, index, workers);
}

// Fills sizes, hash, mode and timestamp of one job from one opened descriptor of its
// file: the previous .bz2 (and its chunk index, where the file is to have one) is kept
// when the file's content is unchanged and they still hold it, otherwise the file is
// compressed anew into a staging file (with its index for a file of at least
// `index_from` bytes).
Status PublishOne(Job& job, const Previous& previous, unsigned encoder_workers, uint64_t index_from,
                  ProgressCounter& counter) {
  auto source = SourceFile::Open(job.readFrom, job.identity, job.source);
  if (!source) return source.error();
  if (job.checkOpened) TRY(job.checkOpened(*source));
  if (job.entry.mode) job.entry.mode = RecordedMode(static_cast<fs::perms>(source->Opened().st_mode & 07777));
  const bool wants_index = WantsIndex(job, *source, index_from);
  auto before = previous.byPath.find(job.entry.path);
  if (before != previous.byPath.end()) {
    struct stat published {};
    // Hashing is only worth it when the .bz2 could be kept.
    if (::stat(job.target.c_str(), &published) == 0 && published.st_size == before->second.size) {
      // A file that is to have an index keeps its .bz2 only together with the index
      // that describes it; one without an index lays out its blocks anew.
      std::optional<units::chunks::ChunkIndex> kept_index;
      if (wants_index) kept_index = KeptIndex(job, before->second, published, *source);
      auto digest = HashFile(*source, counter);
      if (!digest) return digest.error();
      const bool layout_kept = !wants_index || kept_index;
      if (layout_kept && KeepsPublished(job, before->second, published, *digest, previous, encoder_workers) &&
          (!kept_index || KeepsIndex(job, *kept_index, published, previous, encoder_workers))) {
        job.entry.size = before->second.size;
        job.entry.usize = digest->bytes;
        job.entry.hash = before->second.hash;
        job.entry.sha256 = digest->sha256;
        job.entry.indexSha256 = kept_index ? before->second.indexSha256 : std::string();
        job.entry.timestamp = before->second.timestamp;
        return {};
      }
      job.repaired = digest->md5 == before->second.hash && layout_kept;
      job.relaid = digest->md5 == before->second.hash && !layout_kept;
    }
  }
  const std::optional<fs::path> index_target = wants_index ? std::optional(IndexPathOf(job.target)) : std::nullopt;
  auto result = CompressFile(*source, job.source, job.target, encoder_workers, index_target, counter);
  if (!result) return result.error();
  job.staging = std::move(result->staging);
  job.indexStaging = std::move(result->indexStaging);
  job.entry.indexSha256 = result->indexSha256;
  job.entry.size = result->size;
  job.entry.usize = result->source.bytes;
  job.entry.hash = result->source.md5;
  job.entry.sha256 = result->source.sha256;
  job.compressed = true;
  if (before != previous.byPath.end() && before->second.hash == result->source.md5) {
    // Same content, only the .bz2 was lost or damaged: clients that have the file keep
    // trusting it.
    job.entry.timestamp = before->second.timestamp;
  } else {
    // New content must look newer than anything clients stored from the last list, or
    // their quick check would trust an old copy; the modification time alone can be older
    // (files copied with their times kept, several changes within one second).
    const uint64_t modified = source->ModificationSeconds();
    job.entry.timestamp = previous.newest > 0 ? std::max(modified, previous.newest + 1) : modified;
  }
  return {};
}

std::string CompressedLine(const Job& job) {
  std::string line = "compressed " + job.entry.path + " (" + std::to_string(job.entry.size) + " bytes)";
  if (!job.entry.indexSha256.empty()) line += " with a chunk index";
  if (job.repaired) line += " again: its published .bz2 no longer decoded to the file";
  if (job.relaid) line += " again: its published .bz2 had no sound chunk index";
  return line;
}

// Runs every job on `threads` threads, each compressing a large file's blocks on up to
// `encoder_workers` threads, files of at least `index_from` bytes with a chunk index; the
// first failure stops the others and is returned.
Status RunJobs(std::vector<Job>& jobs, unsigned threads, unsigned encoder_workers, uint64_t index_from,
               const Previous& previous, const std::function<void(const std::string&)>& log,
               ProgressCounter& counter) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards first_error and log
  std::optional<Error> first_error;
  auto work = [&] {
    while (!failed.load()) {
      size_t index = next.fetch_add(1);
      if (index >= jobs.size()) return;
      Status done = PublishOne(jobs[index], previous, encoder_workers, index_from, counter);
      counter.FileDone();
      std::lock_guard lock(mutex);
      if (!done) {
        if (!failed.exchange(true)) first_error = done.error();
      } else if (jobs[index].compressed) {
        log(CompressedLine(jobs[index]));
      }
    }
  };
  std::vector<std::jthread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  pool.clear();  // joins
  if (first_error) return *first_error;
  return {};
}

// Publishes every job, the launcher first (which never gets a chunk index: it is fetched
// whole). `list_written` is when the previous files.xml was written, `verify_all` asks to
// decode every kept .bz2, `index_from` is the size from which game files get an index.
Status CompressChanged(Work& work, const UpdateList& previous, const std::optional<timespec>& list_written,
                       bool verify_all, unsigned threads, uint64_t index_from,
                       const std::function<void(const std::string&)>& log,
                       const std::function<void(const Progress&)>& progress) {
  uint64_t bytes = 0;
  for (const Job& job : work.jobs) {
    std::error_code ec;
    bytes += fs::file_size(job.source, ec);  // a file that cannot be measured counts 0
  }
  if (work.self) {
    std::error_code ec;
    bytes += fs::file_size(work.self->source, ec);
  }
  ProgressCounter counter(progress, work.jobs.size() + (work.self ? 1 : 0), bytes);
  if (work.self) {
    // The launcher's entry is matched by its own key: it may share no name with a file.
    Previous self_previous{.byPath = {}, .newest = 0, .listWritten = list_written, .verifyAll = verify_all};
    if (previous.self && previous.self->path == work.self->entry.path) {
      self_previous.byPath.emplace(work.self->entry.path, *previous.self);
    }
    std::vector<Job> one;
    one.push_back(std::move(*work.self));
    Status done = RunJobs(one, 1, threads, UINT64_MAX, self_previous, log, counter);
    work.self = std::move(one.front());
    if (!done) return done;
  }
  Previous game_previous{
      .byPath = {}, .newest = NewestTimestamp(previous), .listWritten = list_written, .verifyAll = verify_all};
  for (const ListEntry& entry : previous.entries) game_previous.byPath.emplace(entry.path, entry);
  return RunJobs(work.jobs, threads, threads, index_from, game_previous, log, counter);
}

// --- Commit ----------------------------------------------------------------------------

// The list of this publish, in the order the launcher expects (letter case ignored).
UpdateList BuildList(Work& work, Summary& summary) {
  UpdateList list;
  if (work.self) {
    list.self = work.self->entry;
    (work.self->compressed ? summary.compressed : summary.kept)++;
  }
  std::sort(work.jobs.begin(), work.jobs.end(), [](const Job& a, const Job& b) {
    const int order = platform::CompareIgnoreCase(a.relative, b.relative);
    return order != 0 ? order < 0 : a.relative < b.relative;
  });
  for (const Job& job : work.jobs) {
    list.entries.push_back(job.entry);
    (job.compressed ? summary.compressed : summary.kept)++;
  }
  summary.files = list.entries.size() + (list.self ? 1 : 0);
  return list;
}

// A .bz2 replaced during the commit, with a second name for its previous content (empty
// when there was none) so that a failed commit can put it back.
struct Replaced {
  fs::path target;
  fs::path previous;
};

// Puts back what the commit replaced, the last first. The error names what could not
// be put back; its previous content then stays under its second name.
Status Restore(const std::vector<Replaced>& replaced) {
  std::string failures;
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    if (it->previous.empty()) {
      ::unlink(it->target.c_str());
    } else if (Status renamed = platform::RenameOver(it->previous, it->target); !renamed) {
      failures += (failures.empty() ? "" : "\n") + renamed.error().Message();
    }
  }
  if (!failures.empty()) return Error{"the previous publication could not be put back entirely:\n" + failures};
  return {};
}

// Gives the current content of `target` a second name beside it, so that a failed commit
// can put it back. An empty path when there is no such file.
Result<fs::path> KeepPrevious(const fs::path& target) {
  auto kept = platform::MakeUnderUnusedName(target.parent_path(), kStagingPrefix, [&target](const fs::path& candidate) -> Status {
    if (::link(target.c_str(), candidate.c_str()) != 0) return platform::ErrnoError("cannot link");
    return {};
  });
  if (kept) return kept;
  if (kept.error().errnum == ENOENT) return fs::path();
  return SystemError("cannot keep the previous", target, kept.error().errnum);
}

Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return platform::ErrnoError("cannot remove " + path.string());
  return {};
}

// Replaces removed.xml with `record_text`, or removes it when there is none, keeping its
// previous content under a second name in `replaced`.
Status PlaceRecord(const fs::path& record_file, const std::optional<std::string>& record_text,
                   std::vector<Replaced>& replaced) {
  auto kept = KeepPrevious(record_file);
  if (!kept) return kept.error();
  if (!record_text && kept->empty()) return {};
  const Replaced entry{record_file, *kept};
  Status placed =
      record_text ? platform::ReplaceFileAtomically(record_file.string(), *record_text) : RemoveFile(record_file);
  if (!placed) {
    if (!entry.previous.empty()) ::unlink(entry.previous.c_str());
    return placed;
  }
  replaced.push_back(entry);
  return {};
}

// `contents` written and flushed under a temporary name beside `target` (mode 0644),
// waiting to be renamed over it.
Result<platform::TemporaryFile> StageFile(const fs::path& target, std::string_view contents) {
  auto file = platform::TemporaryFile::CreateBeside(target, kStagingPrefix);
  if (!file) return SystemError("cannot create a file beside", target, file.error().errnum);
  if (Status set = file->SetMode(0644); !set) return set.error();
  if (Status written = file->File().WriteAll(contents); !written) {
    return SystemError("cannot write", file->Path(), written.error().errnum);
  }
  if (Status synced = file->Sync(); !synced) return synced.error();
  if (Status closed = file->Close(); !closed) return closed.error();
  return file;
}

// Renames each of `staged` over its target, in this order, one right after the other:
// the second names that keep the targets' previous contents (added to `replaced`) are
// made before the first rename.
Status PlaceTogether(const std::vector<platform::TemporaryFile*>& staged, std::vector<Replaced>& replaced) {
  std::vector<Replaced> kept;
  auto drop_unused = [&kept](size_t from) {
    for (size_t i = from; i < kept.size(); ++i) {
      if (!kept[i].previous.empty()) ::unlink(kept[i].previous.c_str());
    }
  };
  for (platform::TemporaryFile* file : staged) {
    auto previous = KeepPrevious(file->Target());
    if (!previous) {
      drop_unused(0);
      return previous.error();
    }
    kept.push_back({file->Target(), *previous});
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    if (Status renamed = staged[i]->Commit(); !renamed) {
      drop_unused(i);
      return renamed;
    }
    replaced.push_back(kept[i]);
  }
  return {};
}

// Renames every staged .bz2 over its published name, then replaces removed.xml with
// `record_text` (or removes it: a list that names no record leaves none behind), then
// files.xml.minisig with `signature_text` when there is one, and files.xml last. Until
// files.xml is replaced the previous one is in force, so each replaced file keeps its
// previous content under a second name (a hard link); if any step fails, they are all
// put back and the previous publication stands as it was.
Status Commit(Work& work, const fs::path& list_file, const std::string& list_text,
              const std::optional<std::string>& record_text, const std::optional<std::string>& signature_text) {
  std::vector<Job*> staged;
  if (work.self && work.self->staging) staged.push_back(&*work.self);
  for (Job& job : work.jobs) {
    if (job.staging) staged.push_back(&job);
  }
  std::vector<Replaced> replaced;
  std::set<fs::path> folders;
  auto fail = [&replaced](Error error) -> Status {
    if (Status restored = Restore(replaced); !restored) {
      return Error{error.Message() + "\n" + restored.error().Message()};
    }
    return error;
  };
  auto place = [&replaced](std::optional<platform::TemporaryFile>& staging, const fs::path& target) -> Status {
    auto kept = KeepPrevious(target);
    if (!kept) return kept.error();
    const Replaced entry{target, *kept};
    if (Status renamed = staging->Commit(); !renamed) {
      if (!entry.previous.empty()) ::unlink(entry.previous.c_str());
      return Error{"cannot rename into place " + target.string(), renamed.error().errnum};
    }
    staging.reset();
    replaced.push_back(entry);
    return {};
  };
  for (Job* job : staged) {
    if (Status placed = place(job->staging, job->target); !placed) return fail(placed.error());
    if (job->indexStaging) {
      if (Status placed = place(job->indexStaging, IndexPathOf(job->target)); !placed) return fail(placed.error());
    }
    folders.insert(job->target.parent_path());
  }
  for (const fs::path& folder : folders) {
    if (Status synced = platform::SyncFolder(folder); !synced) return fail(synced.error());
  }
  // The record goes first: until files.xml names its digest, launchers refuse it.
  if (Status placed = PlaceRecord(list_file.parent_path() / units::kRemovalRecordName, record_text, replaced); !placed) {
    return fail(placed.error());
  }
  // The list and its signature are read as a pair, and a launcher that fetched them
  // between two renames holds two halves that do not match: both are written and flushed
  // first, so that the two renames follow each other at once; the signature goes first,
  // so a launcher that fetches the list, then its signature, is behind by one at most.
  std::vector<platform::TemporaryFile> pair;
  if (signature_text) {
    auto staged = StageFile(list_file.parent_path() / kSignatureName, *signature_text);
    if (!staged) return fail(staged.error());
    pair.push_back(std::move(*staged));
  }
  auto staged_list = StageFile(list_file, list_text);
  if (!staged_list) return fail(staged_list.error());
  pair.push_back(std::move(*staged_list));
  std::vector<platform::TemporaryFile*> in_order;
  for (platform::TemporaryFile& file : pair) in_order.push_back(&file);
  if (Status placed = PlaceTogether(in_order, replaced); !placed) return fail(placed.error());
  if (Status synced = platform::SyncFolder(list_file.parent_path().string()); !synced) return fail(synced.error());
  for (const Replaced& entry : replaced) {
    if (!entry.previous.empty()) ::unlink(entry.previous.c_str());
  }
  return {};
}

// --- Clean up --------------------------------------------------------------------------

// Drops the .bz2 files of entries that left the list, with their chunk indexes, and the
// indexes of entries now published without one. The names come from the old list, so
// only those that stay inside the output folder are touched. Returns how many .bz2 files
// went.
size_t RemoveUnlisted(const UpdateList& previous, const UpdateList& list, const fs::path& out_dir,
                      const std::function<void(const std::string&)>& log) {
  std::map<std::string, const ListEntry*> published;
  for (const ListEntry& entry : list.entries) published.emplace(entry.path, &entry);
  if (list.self) published.emplace(list.self->path, &*list.self);
  std::vector<ListEntry> old_entries = previous.entries;
  if (previous.self) old_entries.push_back(*previous.self);
  size_t removed = 0;
  std::error_code ec;
  auto remove = [&](const std::string& relative, const std::string& shown) {
    const bool gone = fs::remove(out_dir / relative, ec);
    if (gone) log("removed " + shown);
    return gone;
  };
  for (const ListEntry& entry : old_entries) {
    std::string relative = units::SlashedPath(entry.path);
    if (!WindowsPathProblem(relative).empty()) continue;
    const std::string index_suffix = std::string(".bz2") + units::chunks::kChunkIndexSuffix;
    const auto now = published.find(entry.path);
    if (now == published.end()) {
      if (remove(relative + ".bz2", entry.path + ".bz2")) ++removed;
      remove(relative + index_suffix, entry.path + index_suffix);
    } else if (!entry.indexSha256.empty() && now->second->indexSha256.empty()) {
      remove(relative + index_suffix, entry.path + index_suffix);
    }
  }
  return removed;
}

// --- Sign ------------------------------------------------------------------------------

// Now, but never older than the verified signature being replaced: launchers refuse a
// list signed earlier than one they accepted, so a clock set back must not make the new
// list look like a replay.
uint64_t SigningTime(uint64_t previous_signed_at) {
  const auto now = static_cast<uint64_t>(std::max<std::time_t>(std::time(nullptr), 0));
  return std::max(now, previous_signed_at);
}

std::string SignatureText(const units::SecretKey& key, const std::string& list_text, uint64_t seconds,
                          const std::string& channel) {
  const units::Signature signature = units::Sign(key, list_text, TrustedComment(seconds, channel));
  return units::FormatSignatureFile(signature, "signature from publish secret key " + units::KeyIdText(key.id));
}

// The channel the signature names: --channel, or the output folder's name as given
// (symbolic links not followed), which is the last folder name of the address it is
// served under when the web server serves it under its own name.
Result<std::string> SigningChannel(const Options& options) {
  if (options.channel) {
    if (Status named = units::CheckChannelName(*options.channel); !named) {
      return Error{"--channel: " + named.error().Message()};
    }
    return *options.channel;
  }
  std::error_code ec;
  fs::path folder = fs::absolute(options.outDir, ec).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  const std::string name = folder.filename().string();
  if (Status named = units::CheckChannelName(name); !named) {
    return Error{"the channel is the name of the output folder unless --channel names one, and \"" + name +
                 "\" is none: " + named.error().Message() + "; give --channel NAME"};
  }
  return name;
}

// Without a key, a signature left from an earlier publish no longer matches the list.
Status RemoveStaleSignature(const fs::path& signature_file, const std::function<void(const std::string&)>& log) {
  std::error_code ec;
  if (fs::remove(signature_file, ec)) log("removed " + std::string(kSignatureName) + " (it signed the previous list)");
  if (ec) return Error{"cannot remove " + signature_file.string() + ": " + ec.message()};
  return {};
}

// What the previous list's signature says, once it is found to sign the list with the
// key of this run, and the list's bytes it was checked against (nothing when there is no
// previous list): what was checked is what is read, whatever lies there by then.
struct PreviousSignature {
  uint64_t signedAt = 0;
  std::optional<std::string> channel;
  std::optional<std::string> listBytes;
};

// The previous files.xml checked against files.xml.minisig with the public half of the
// signing key. Nothing to check when there is no previous list.
Result<PreviousSignature> CheckPreviousSignature(const fs::path& list_file, const fs::path& signature_file,
                                                 const units::PublicKey& key) {
  struct stat info {};
  if (::stat(list_file.c_str(), &info) != 0 && errno == ENOENT) return PreviousSignature{};
  auto list = platform::ReadWholeFile(list_file.string());
  if (!list) return Error{"cannot read the update list " + list_file.string(), list.error().errnum};
  auto text = platform::ReadWholeFile(signature_file.string(), units::kMaxSignatureFileSize);
  if (!text) {
    if (text.error().errnum == ENOENT) {
      return Error{list_file.string() + " is not signed (there is no " + std::string(kSignatureName) + " beside it)"};
    }
    return Error{"cannot read " + signature_file.string(), text.error().errnum};
  }
  auto signature = units::ParseSignature(*text);
  if (!signature) return Error{signature_file.string() + " is no valid signature: " + signature.error().Message()};
  switch (units::VerifySignature(key, *signature, *list)) {
    case units::SignatureCheck::OtherKey:
      return Error{list_file.string() + " is signed with another key (key ID " + units::KeyIdText(signature->keyId) +
                   "), not with this one (key ID " + units::KeyIdText(key.id) + ")"};
    case units::SignatureCheck::Forged:
      return Error{list_file.string() + " does not match its signature " + signature_file.string() +
                   ": the list or its signed comment was changed after signing"};
    case units::SignatureCheck::Valid:
      break;
  }
  auto channel = units::TrustedChannel(signature->trustedComment);
  return PreviousSignature{units::TrustedTime(signature->trustedComment).value_or(0),
                           channel ? *channel : std::nullopt, std::move(*list)};
}

// Whatever publish carries over from the previous list it signs: with a key it takes
// only a list signed with that key; with --force it publishes as if there were none.
Result<std::optional<PreviousSignature>> TrustPreviousList(const fs::path& list_file, const units::PublicKey& key,
                                                           bool force,
                                                           const std::function<void(const std::string&)>& log) {
  auto checked = CheckPreviousSignature(list_file, list_file.parent_path() / kSignatureName, key);
  if (checked) return std::optional<PreviousSignature>(*checked);
  if (!force) {
    return Error{checked.error().Message() +
                 "\nThe signed list carries over what the previous one says (its time stamps, earlier digests and "
                 "the removal record it names), so publish takes only a list signed with this key. Put back the "
                 "list and signature publish wrote, sign a list you have checked yourself (minisign -S), or give "
                 "--force to publish as if there were no previous list (changed files then get their "
                 "modification times, and files removed earlier stay on players' disks)."};
  }
  log("ignored (--force): " + checked.error().Message());
  return std::optional<PreviousSignature>();
}

}  // namespace

std::string TrustedComment(uint64_t seconds, std::string_view channel) {
  return units::TrustedCommentFor(seconds, channel);
}

std::string FormatUpdateList(const UpdateList& list) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files";
  if (!list.removedSha256.empty()) xml += " removed-sha256=\"" + list.removedSha256 + "\"";
  xml += ">\n";
  if (list.self) {
    xml += "<self path=\"" + EscapePath(list.self->path) + "\" size=\"" + std::to_string(list.self->size) + "\"" +
           UsizeAttribute(*list.self) + " hash=\"" + list.self->hash + "\"" + Sha256Attribute(*list.self) + "/>\n";
  }
  for (const ListEntry& entry : list.entries) {
    xml += entry.critical ? "<critical" : "<normal";
    xml += " path=\"" + EscapePath(entry.path) + "\" size=\"" + std::to_string(entry.size) + "\"" +
           UsizeAttribute(entry) + " hash=\"" + entry.hash + "\"" + Sha256Attribute(entry) + IndexSha256Attribute(entry) +
           " timestamp=\"" + Hex(entry.timestamp) + "\"";
    if (entry.once) xml += " once=\"once\"";
    if (entry.mode) xml += " mode=\"" + Octal(*entry.mode) + "\"";
    if (!entry.earlier.empty()) {
      xml += " earlier=\"";
      for (size_t i = 0; i < entry.earlier.size(); ++i) xml += (i ? " " : "") + entry.earlier[i];
      xml += "\"";
    }
    xml += "/>\n";
  }
  xml += "</files>\n";
  return xml;
}

Result<UpdateList> ReadUpdateList(const fs::path& file) {
  UpdateList list;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) return list;
  const std::string unreadable = "cannot read the update list " + file.string();
  auto bytes = platform::ReadWholeFile(file.string());
  if (!bytes) return Error{unreadable, bytes.error().errnum};
  return ReadUpdateListBytes(*bytes, file);
}

Result<UpdateList> ReadUpdateListBytes(const std::string& bytes, const fs::path& file) {
  UpdateList list;
  const std::string unreadable = "cannot read the update list " + file.string();
  // Read as launchers read it: the same preparation, the same parser, the same attributes.
  std::string text = units::PrepareListText(bytes);
  size_t offset = 0;
  auto reader = units::ListReader::Parse(text, &offset);
  if (!reader) return Error{unreadable + ": " + reader.error().context + " at byte " + std::to_string(offset)};
  if (reader->RootName() != "files") {
    return Error{file.string() + " is not an update list (its root element is not <files>)"};
  }
  list.removedSha256 = reader->RemovedSha256();
  auto common = [](const units::ListElement& element) {
    ListEntry entry;
    entry.path = element.path;
    entry.size = element.size;
    if (element.usize >= 0) entry.usize = static_cast<uint64_t>(element.usize);
    entry.hash = element.hash;
    std::transform(entry.hash.begin(), entry.hash.end(), entry.hash.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    entry.sha256 = element.sha256.value_or("");
    return entry;
  };
  std::optional<Error> failure;
  reader->ForEach([&](const units::ListElement& element) {
    if (element.isSelf) {
      list.self = common(element);
    } else if (element.isElement) {
      ListEntry entry = common(element);
      entry.critical = element.critical;
      entry.once = element.once;
      entry.indexSha256 = element.indexSha256.value_or("");
      std::transform(entry.indexSha256.begin(), entry.indexSha256.end(), entry.indexSha256.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      platform::Result<units::Timestamp> timestamp = units::ReadListTimestamp(element.timestamp);
      if (!timestamp) {
        failure = Error{unreadable + ": " + timestamp.error().Message()};
        return false;
      }
      entry.timestamp = timestamp->bits;
      if (const int mode = units::ParseMode(element.mode); mode >= 0) entry.mode = static_cast<unsigned>(mode);
      std::istringstream earlier{std::string(element.earlier)};
      for (std::string hash; earlier >> hash;) entry.earlier.push_back(hash);
      list.entries.push_back(std::move(entry));
    }
    return true;
  });
  if (failure) return *failure;
  return list;
}

bool MatchesGlob(const std::string& glob, const std::string& relative_path) {
  if (::fnmatch(glob.c_str(), relative_path.c_str(), 0) == 0) return true;
  if (glob.find('/') != std::string::npos) return false;
  std::string name = relative_path.substr(relative_path.rfind('/') + 1);
  return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

Result<Summary> Publish(const Options& options, const std::function<void(const std::string&)>& log) {
  // A key that cannot be used stops the run before anything is written.
  std::optional<units::SecretKey> key;
  std::string channel;
  if (options.signingKey) {
    key = TRY(LoadSigningKey(*options.signingKey));
    channel = TRY(SigningChannel(options));
  }
  Work work;
  std::optional<fs::path> self_file;
  TRY(ResolveFolders(options, work, self_file));
  // One publish at a time per output folder, from reading the previous list to the end.
  const OutputFolderLock lock = TRY(LockOutputFolder(work.outDir, options.noWait, log));
  TRY(GatherFilesOrRefuse(options, self_file, work, log));
  if (key && work.self) {
    const units::PublicKey signing = units::PublicKeyOf(*key);
    const std::string shown = options.self->string();
    work.self->checkOpened = [signing, channel, shown](const SourceFile& launcher) -> Status {
      auto copy = TRY(launcher.Duplicate());
      return CheckLauncherKey(platform::ResourceArchive::FromHandle(std::move(copy)), signing, channel, shown);
    };
  }
  if (options.afterListing) options.afterListing();
  TRY(CheckNames(work));
  const fs::path list_file = work.outDir / "files.xml";
  std::optional<PreviousSignature> previous_signature;
  bool previous_trusted = true;
  if (key) {
    previous_signature = TRY(TrustPreviousList(list_file, units::PublicKeyOf(*key), options.force, log));
    previous_trusted = previous_signature.has_value();
  }
  Result<UpdateList> read = UpdateList{};
  if (!key) {
    read = ReadUpdateList(list_file);
  } else if (previous_trusted && previous_signature->listBytes) {
    read = ReadUpdateListBytes(*previous_signature->listBytes, list_file);
  }
  const UpdateList previous = TRY(ReadPreviousList(std::move(read), options.force, log));
  const std::optional<timespec> list_written = ModificationTime(list_file);
  const units::RemovalRecord previous_record =
      TRY(ReadPreviousRecord(work.outDir / units::kRemovalRecordName, previous, options.force, log));
  TRY(PrepareTargets(work));

  // New .bz2 files wait under temporary names until every job succeeded; whatever
  // fails, the published files stay as they were and the temporary ones go with `work`.
  const unsigned threads = options.jobs ? options.jobs : platform::ProcessorCount();
  TRY(CompressChanged(work, previous, list_written, options.verify, threads, options.indexFrom, log,
                      options.progress));

  Summary summary;
  UpdateList list = BuildList(work, summary);
  const units::RemovalRecord record = CarryHistory(previous, previous_record, list);
  std::optional<std::string> record_text;
  if (!record.Empty()) {
    record_text = FormatRemovalRecord(record);
    list.removedSha256 = platform::Sha256Hex(platform::Sha256Of(*record_text));
  }
  const std::string list_text = FormatUpdateList(list);
  std::optional<std::string> signature_text;
  if (key) {
    const uint64_t previous_signed_at = previous_signature ? previous_signature->signedAt : 0;
    signature_text = SignatureText(*key, list_text, SigningTime(previous_signed_at), channel);
  }
  TRY(Commit(work, list_file, list_text, record_text, signature_text));
  if (key) {
    log("signed files.xml with key " + units::KeyIdText(key->id) + " for channel " + channel);
    if (previous_signature && previous_signature->channel && *previous_signature->channel != channel) {
      log("note: the previous list was signed for channel " + *previous_signature->channel +
          "; launchers of that channel refuse this one");
    }
  } else if (Status removed = RemoveStaleSignature(work.outDir / kSignatureName, log); !removed) {
    return Error{"files.xml was published, but the signature of the previous list could not be removed: " +
                 removed.error().Message()};
  }
  summary.removed = RemoveUnlisted(previous, list, work.outDir, log);
  summary.recorded = record.files.size();
  return summary;
}

}  // namespace publish
