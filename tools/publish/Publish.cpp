#include "tools/publish/Publish.h"

#include <bzlib.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <pugixml.hpp>

#include "platform/Text.h"
#include "tools/publish/WindowsNames.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReadBlock = 1 << 20;
constexpr int kBlockSize100k = 9;
constexpr size_t kMaxProblemsShown = 20;

std::string SystemError(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failed close (data not written) can be reported.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Fd OpenForReading(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw PublishError(SystemError("cannot open", path, errno));
  return fd;
}

// Reads up to one block; throws on a read error, returns 0 at the end.
size_t ReadBlock(int fd, char* buffer, const fs::path& path) {
  while (true) {
    ssize_t got = ::read(fd, buffer, kReadBlock);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw PublishError(SystemError("cannot read", path, errno));
  }
}

void WriteAll(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw PublishError(SystemError("cannot write", path, errno));
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
}

class Md5 {
 public:
  Md5() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
      throw PublishError("cannot initialise the MD5 digest");
    }
  }
  void Update(const char* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

std::string HashFile(const fs::path& path) {
  Fd in = OpenForReading(path);
  std::vector<char> buffer(kReadBlock);
  Md5 md5;
  while (size_t got = ReadBlock(in.get(), buffer.data(), path)) md5.Update(buffer.data(), got);
  return md5.HexDigest();
}

// A new, empty file with a short unused name in a given folder. The name stays short so
// that it fits in any folder that can hold the longest legal name; the leading dot keeps
// it apart from the published files.
struct StagingFile {
  Fd fd;
  fs::path path;
};

StagingFile CreateStagingFile(const fs::path& folder) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[24];
    std::snprintf(name, sizeof name, ".publish-%08x", static_cast<unsigned>(random()));
    fs::path path = folder / name;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() >= 0) return {std::move(fd), path};
    if (errno != EEXIST) throw PublishError(SystemError("cannot create a file in", folder, errno));
  }
  throw PublishError("cannot find an unused temporary name in " + folder.string());
}

// Removes a file on scope exit unless released: the staging file of a step that failed.
class UnlinkUnlessReleased {
 public:
  explicit UnlinkUnlessReleased(fs::path path) : path_(std::move(path)) {}
  UnlinkUnlessReleased(const UnlinkUnlessReleased&) = delete;
  UnlinkUnlessReleased& operator=(const UnlinkUnlessReleased&) = delete;
  ~UnlinkUnlessReleased() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

struct Compressed {
  std::string hash;  // of the uncompressed bytes that went into the stream
  int64_t size = 0;
  fs::path staging;  // the finished .bz2, still under its temporary name
};

// Compresses `source` into a new staging file in `folder` (one bzip2 stream, block size
// 9), hashing the source bytes on the way. The caller renames it into place once every
// file of the run is ready, so a failed run changes no published file.
Compressed CompressFile(const fs::path& source, const fs::path& folder) {
  Fd in = OpenForReading(source);
  StagingFile out = CreateStagingFile(folder);
  UnlinkUnlessReleased remove_on_failure(out.path);

  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, kBlockSize100k, 0, 0) != BZ_OK) {
    throw PublishError("cannot initialise the bzip2 compressor");
  }
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> end_stream(&stream, BZ2_bzCompressEnd);

  std::vector<char> input(kReadBlock), output(kReadBlock);
  Md5 md5;
  Compressed result;
  bool finishing = false;
  while (true) {
    if (stream.avail_in == 0 && !finishing) {
      size_t got = ReadBlock(in.get(), input.data(), source);
      md5.Update(input.data(), got);
      stream.next_in = input.data();
      stream.avail_in = static_cast<unsigned>(got);
      finishing = got == 0;
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<unsigned>(output.size());
    int status = BZ2_bzCompress(&stream, finishing ? BZ_FINISH : BZ_RUN);
    if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END) {
      throw PublishError("bzip2 failed on " + source.string() + " (" + std::to_string(status) + ")");
    }
    size_t produced = output.size() - stream.avail_out;
    WriteAll(out.fd.get(), output.data(), produced, out.path);
    result.size += static_cast<int64_t>(produced);
    if (status == BZ_STREAM_END) break;
  }
  if (!out.fd.Close()) throw PublishError(SystemError("cannot write", out.path, errno));
  result.hash = md5.HexDigest();
  result.staging = out.path;
  remove_on_failure.Release();
  return result;
}

uint64_t ModificationSeconds(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw PublishError(SystemError("cannot read the time of", path, errno));
  return info.st_mtime > 0 ? static_cast<uint64_t>(info.st_mtime) : 0;
}

std::string ToListPath(const std::string& relative) {
  std::string out = relative;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string ToDiskPath(const std::string& list_path) {
  std::string out = list_path;
  std::replace(out.begin(), out.end(), '\\', '/');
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

struct Job {
  std::string relative;  // "/"-separated, relative to the game folder
  fs::path source;
  fs::path target;       // where its .bz2 is published
  ListEntry entry;       // flags and path filled in; size, hash, timestamp by the worker
  bool compressed = false;
  fs::path staging;      // the new .bz2 until it is renamed to `target`; empty if none
};

// Removes the staging files of jobs that were not renamed into place when a run ends.
class StagingCleanup {
 public:
  StagingCleanup(std::vector<Job>& jobs, std::optional<Job>& self) : jobs_(jobs), self_(self) {}
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() {
    for (const Job& job : jobs_) Remove(job);
    if (self_) Remove(*self_);
  }

 private:
  static void Remove(const Job& job) {
    if (!job.staging.empty()) ::unlink(job.staging.c_str());
  }
  std::vector<Job>& jobs_;
  std::optional<Job>& self_;
};

// Fills size, hash and timestamp of one job: the previous .bz2 is kept when the file's
// content is unchanged, otherwise the file is compressed anew.
void PublishOne(Job& job, const std::map<std::string, ListEntry>& previous, uint64_t previous_newest) {
  const fs::path& target = job.target;
  auto before = previous.find(job.entry.path);
  if (before != previous.end()) {
    std::error_code ec;
    auto on_disk = fs::file_size(target, ec);
    if (!ec && static_cast<int64_t>(on_disk) == before->second.size && HashFile(job.source) == before->second.hash) {
      job.entry.size = before->second.size;
      job.entry.hash = before->second.hash;
      job.entry.timestamp = before->second.timestamp;
      return;
    }
  }
  uint64_t modified = ModificationSeconds(job.source);
  Compressed result = CompressFile(job.source, target.parent_path());
  job.staging = result.staging;
  job.entry.size = result.size;
  job.entry.hash = result.hash;
  job.compressed = true;
  if (before != previous.end() && before->second.hash == result.hash) {
    // Same content, only the .bz2 was lost: clients that have the file keep trusting it.
    job.entry.timestamp = before->second.timestamp;
  } else {
    // New content must look newer than anything clients stored from the last list, or
    // their quick check would trust an old copy; the modification time alone can be older
    // (files copied with their times kept, several changes within one second).
    job.entry.timestamp = previous_newest > 0 ? std::max(modified, previous_newest + 1) : modified;
  }
}

// Runs every job on `threads` threads; the first failure stops the others and is thrown.
void RunJobs(std::vector<Job>& jobs, unsigned threads, const std::map<std::string, ListEntry>& previous,
             uint64_t previous_newest, const std::function<void(const std::string&)>& log) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards first_error and log
  std::string first_error;
  auto work = [&] {
    while (!failed.load()) {
      size_t index = next.fetch_add(1);
      if (index >= jobs.size()) return;
      try {
        PublishOne(jobs[index], previous, previous_newest);
        if (jobs[index].compressed) {
          std::lock_guard lock(mutex);
          log("compressed " + jobs[index].entry.path + " (" + std::to_string(jobs[index].entry.size) + " bytes)");
        }
      } catch (const std::exception& error) {
        std::lock_guard lock(mutex);
        if (!failed.exchange(true)) first_error = error.what();
      }
    }
  };
  std::vector<std::jthread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  pool.clear();  // joins
  if (failed) throw PublishError(first_error);
}

// Renames a job's staged .bz2 over its published name; called once every job succeeded.
void MoveIntoPlace(Job& job) {
  if (job.staging.empty()) return;
  if (::rename(job.staging.c_str(), job.target.c_str()) != 0) {
    throw PublishError(SystemError("cannot rename into place", job.target, errno));
  }
  job.staging.clear();
}

void WriteFileAtomically(const fs::path& path, const std::string& text) {
  StagingFile out = CreateStagingFile(path.parent_path());
  UnlinkUnlessReleased remove_on_failure(out.path);
  WriteAll(out.fd.get(), text.data(), text.size(), out.path);
  if (::fsync(out.fd.get()) != 0 || !out.fd.Close()) throw PublishError(SystemError("cannot write", out.path, errno));
  if (::rename(out.path.c_str(), path.c_str()) != 0) {
    throw PublishError(SystemError("cannot rename into place", path, errno));
  }
  remove_on_failure.Release();
}

}  // namespace

std::string FormatUpdateList(const UpdateList& list) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n";
  if (list.self) {
    xml += "<self path=\"" + EscapePath(list.self->path) + "\" size=\"" + std::to_string(list.self->size) +
           "\" hash=\"" + list.self->hash + "\"/>\n";
  }
  for (const ListEntry& entry : list.entries) {
    xml += entry.critical ? "<critical" : "<normal";
    xml += " path=\"" + EscapePath(entry.path) + "\" size=\"" + std::to_string(entry.size) + "\" hash=\"" +
           entry.hash + "\" timestamp=\"" + Hex(entry.timestamp) + "\"";
    if (entry.once) xml += " once=\"once\"";
    xml += "/>\n";
  }
  xml += "</files>\n";
  return xml;
}

UpdateList ReadUpdateList(const fs::path& file) {
  UpdateList list;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) return list;
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_file(file.c_str());
  if (!parsed) {
    std::string where = parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error
                            ? ""
                            : " at byte " + std::to_string(parsed.offset);
    throw PublishError("cannot read the update list " + file.string() + ": " + parsed.description() + where);
  }
  if (std::strcmp(document.document_element().name(), "files") != 0) {
    throw PublishError(file.string() + " is not an update list (its root element is not <files>)");
  }
  pugi::xml_node node = document.document_element().first_child();
  if (node && std::strcmp(node.name(), "self") == 0) {
    ListEntry self;
    self.path = node.attribute("path").value();
    self.size = node.attribute("size").as_llong(-1);
    self.hash = node.attribute("hash").value();
    list.self = self;
    node = node.next_sibling();
  }
  for (; node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element) continue;
    ListEntry entry;
    entry.critical = std::strcmp(node.name(), "critical") == 0;
    entry.once = static_cast<bool>(node.attribute("once"));
    entry.path = node.attribute("path").value();
    entry.size = node.attribute("size").as_llong(0);
    entry.hash = node.attribute("hash").value();
    std::transform(entry.hash.begin(), entry.hash.end(), entry.hash.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const char* stamp = node.attribute("timestamp").value();
    entry.timestamp = std::strtoull(stamp, nullptr, 16);
    list.entries.push_back(std::move(entry));
  }
  return list;
}

bool MatchesGlob(const std::string& glob, const std::string& relative_path) {
  if (::fnmatch(glob.c_str(), relative_path.c_str(), 0) == 0) return true;
  if (glob.find('/') != std::string::npos) return false;
  std::string name = relative_path.substr(relative_path.rfind('/') + 1);
  return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

Summary Publish(const Options& options, const std::function<void(const std::string&)>& log) {
  std::error_code ec;
  fs::path game_dir = fs::weakly_canonical(options.gameDir, ec);
  if (ec || !fs::is_directory(game_dir)) throw PublishError("not a folder: " + options.gameDir.string());
  fs::create_directories(options.outDir, ec);
  fs::path out_dir = fs::weakly_canonical(options.outDir, ec);
  if (ec || !fs::is_directory(out_dir)) throw PublishError("cannot create the folder " + options.outDir.string());
  if (game_dir == out_dir) throw PublishError("the output folder must differ from the game folder");

  std::optional<fs::path> self_file;
  if (options.self) {
    self_file = fs::weakly_canonical(*options.self, ec);
    if (ec || !fs::is_regular_file(*self_file)) throw PublishError("not a file: " + options.self->string());
  }

  // Gather the game's files, leaving out the output folder and the launcher.
  std::vector<Job> jobs;
  std::vector<std::string> problems;
  for (auto it = fs::recursive_directory_iterator(game_dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::directory_entry& item = *it;
    if (item.is_directory()) {
      if (item.is_symlink()) log("skipped " + item.path().string() + " (a link to a folder is not followed)");
      if (fs::equivalent(item.path(), out_dir, ec)) it.disable_recursion_pending();
      continue;
    }
    if (!item.is_regular_file()) {
      log("skipped " + item.path().string() + " (not a regular file)");
      continue;
    }
    if (self_file && fs::equivalent(item.path(), *self_file, ec)) continue;
    Job job;
    job.relative = item.path().lexically_relative(game_dir).generic_string();
    job.source = item.path();
    job.target = out_dir / (job.relative + ".bz2");
    if (std::string problem = WindowsPathProblem(job.relative); !problem.empty()) {
      problems.push_back(job.relative + ": " + problem);
      continue;
    }
    job.entry.path = ToListPath(job.relative);
    for (const auto& glob : options.criticalGlobs) job.entry.critical |= MatchesGlob(glob, job.relative);
    for (const auto& glob : options.onceGlobs) job.entry.once |= MatchesGlob(glob, job.relative);
    jobs.push_back(std::move(job));
  }

  std::optional<Job> self_job;
  if (self_file) {
    Job job;
    // A launcher replaces itself by a file written beside it, so its entry is its file
    // name alone, wherever it lies below the game folder.
    job.relative = self_file->filename().string();
    job.source = *self_file;
    job.target = out_dir / (job.relative + ".bz2");
    job.entry.path = ToListPath(job.relative);
    if (std::string problem = WindowsPathProblem(job.relative); !problem.empty()) {
      problems.push_back(job.relative + ": " + problem);
    }
    self_job = std::move(job);
  }

  // A Windows client sees paths that differ only in letter case as one file.
  std::map<std::string, std::string> folded;
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.relative < b.relative; });
  auto claim = [&](const std::string& relative) {
    auto [it, inserted] = folded.emplace(platform::FoldCase(relative), relative);
    if (!inserted && it->second == relative) {
      problems.push_back(relative + ": the launcher (--self) is published under this name too");
    } else if (!inserted) {
      problems.push_back(relative + ": differs from " + it->second + " only in letter case, which Windows cannot tell apart");
    }
  };
  if (self_job) claim(self_job->relative);
  for (const Job& job : jobs) claim(job.relative);
  for (const Job& job : jobs) {
    for (size_t slash = job.relative.find('/'); slash != std::string::npos; slash = job.relative.find('/', slash + 1)) {
      auto clash = folded.find(platform::FoldCase(job.relative.substr(0, slash)));
      if (clash != folded.end()) {
        problems.push_back(clash->second + ": is a file, but " + job.relative + " needs a folder of that name");
      }
    }
  }

  if (!problems.empty()) {
    std::sort(problems.begin(), problems.end());
    problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
    std::string message = "these files cannot be published, since a Windows client could not write them:";
    for (size_t i = 0; i < problems.size() && i < kMaxProblemsShown; ++i) message += "\n  " + problems[i];
    if (problems.size() > kMaxProblemsShown) {
      message += "\n  ... and " + std::to_string(problems.size() - kMaxProblemsShown) + " more";
    }
    throw PublishError(message);
  }

  // The previous list decides which files are unchanged and how new the time stamps of
  // changed ones must be; without it launchers could keep old copies of changed files.
  const fs::path list_file = out_dir / "files.xml";
  UpdateList previous;
  try {
    previous = ReadUpdateList(list_file);
  } catch (const PublishError& error) {
    if (!options.force) {
      throw PublishError(std::string(error.what()) +
                         "\nWithout it, changed files may not be listed as newer than the copies players have."
                         " Repair or remove it, or give --force to publish as if there were none.");
    }
    log(std::string("ignored (--force): ") + error.what());
  }

  // Folders first, once, so the workers only create files.
  for (const Job& job : jobs) {
    fs::create_directories(job.target.parent_path(), ec);
    if (ec) throw PublishError("cannot create the folder " + job.target.parent_path().string() + ": " + ec.message());
  }
  // A folder in the place of a .bz2 would only show when renaming, after other files
  // were already replaced.
  auto refuse_folder_target = [&](const Job& job) {
    if (fs::is_directory(fs::symlink_status(job.target, ec))) {
      throw PublishError("cannot publish " + job.relative + ": " + job.target.string() + " is a folder");
    }
  };
  for (const Job& job : jobs) refuse_folder_target(job);
  if (self_job) refuse_folder_target(*self_job);

  std::map<std::string, ListEntry> previous_by_path;
  for (const ListEntry& entry : previous.entries) previous_by_path.emplace(entry.path, entry);
  const uint64_t previous_newest = NewestTimestamp(previous);

  // New .bz2 files wait under temporary names until every job succeeded; whatever
  // fails, the published files stay as they were and the temporary ones are removed.
  unsigned threads = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  std::vector<Job> all = std::move(jobs);
  StagingCleanup cleanup(all, self_job);
  if (self_job) {
    // The launcher's entry is matched by its own key: it may share no name with a file.
    std::map<std::string, ListEntry> self_previous;
    if (previous.self && previous.self->path == self_job->entry.path) self_previous.emplace(self_job->entry.path, *previous.self);
    std::vector<Job> one{*self_job};
    RunJobs(one, 1, self_previous, 0, log);
    self_job = std::move(one.front());
  }
  RunJobs(all, threads, previous_by_path, previous_newest, log);
  if (self_job) MoveIntoPlace(*self_job);
  for (Job& job : all) MoveIntoPlace(job);

  UpdateList list;
  Summary summary;
  if (self_job) {
    list.self = self_job->entry;
    (self_job->compressed ? summary.compressed : summary.kept)++;
  }
  std::sort(all.begin(), all.end(), [](const Job& a, const Job& b) {
    const int order = platform::CompareIgnoreCase(a.relative, b.relative);
    return order != 0 ? order < 0 : a.relative < b.relative;
  });
  std::set<std::string> published;
  for (const Job& job : all) {
    list.entries.push_back(job.entry);
    published.insert(job.entry.path);
    (job.compressed ? summary.compressed : summary.kept)++;
  }
  if (self_job) published.insert(self_job->entry.path);
  summary.files = list.entries.size() + (list.self ? 1 : 0);
  WriteFileAtomically(list_file, FormatUpdateList(list));

  // Drop the .bz2 files of entries that left the list. The names come from the old
  // list, so only those that stay inside the output folder are touched.
  std::vector<ListEntry> old_entries = previous.entries;
  if (previous.self) old_entries.push_back(*previous.self);
  for (const ListEntry& entry : old_entries) {
    if (published.count(entry.path)) continue;
    std::string relative = ToDiskPath(entry.path);
    if (!WindowsPathProblem(relative).empty()) continue;
    if (fs::remove(out_dir / (relative + ".bz2"), ec)) {
      ++summary.removed;
      log("removed " + entry.path + ".bz2");
    }
  }
  return summary;
}

}  // namespace publish
