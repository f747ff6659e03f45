// Publishing a game folder for the update server: every file compressed with bzip2
// under the output folder (its path plus ".bz2") and the update list files.xml that
// names them with their digests, compressed sizes and time stamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace publish {

// Files of at least this many bytes are published with a chunk index (Options::indexFrom):
// 8 MiB, so that every file a launcher fetches with a request of its own (more than
// 9 MiB compressed, units::LargeFileThreshold) has one even when bzip2 cannot shrink it.
// Smaller files travel in batches, where an index would only cost a request more; and
// smaller game files (pictures, sounds, translations) change throughout from one release
// to the next, so that no block of them could be reused anyway.
inline constexpr uint64_t kDefaultIndexFrom = 8u << 20;

// How far a publish is: the game's files read so far (hashed to find changes, or
// compressed) of those to read.
struct Progress {
  size_t filesDone = 0, filesTotal = 0;
  uint64_t bytesDone = 0, bytesTotal = 0;
};

struct Options {
  std::filesystem::path gameDir;
  std::filesystem::path outDir;
  std::vector<std::string> criticalGlobs;  // matching files become `critical` entries
  std::vector<std::string> onceGlobs;      // matching files get the `once` attribute
  std::optional<std::filesystem::path> self;  // the launcher executable, listed first
  unsigned jobs = 0;                       // compressing threads; 0 = one per processor
  // Publish even if the old files.xml cannot be read, and start a new removal record if
  // removed.xml is not the one it names.
  bool force = false;
  // A minisign secret key: files.xml.minisig is written beside files.xml, its trusted
  // comment carrying the signing time and the channel. Without one a stale signature is
  // removed. With one, the previous files.xml is used only when its signature is by this
  // key and matches it (otherwise refused, or with `force` taken as absent).
  std::optional<std::filesystem::path> signingKey;
  // The channel the signature names; nothing: the output folder's name as given.
  std::optional<std::string> channel;
  // Called from the compressing threads, one at a time, as files are read; may be empty.
  std::function<void(const Progress&)> progress;
  bool noWait = false;                     // refuse instead of waiting while another run publishes
  // Decode every .bz2 that would be kept and compare it with its file; otherwise only
  // those whose time is later than the previous files.xml's are (--verify).
  bool verify = false;
  // Called once the game folder has been listed, before any of its files is opened; may
  // be empty. What happens to the folder in between (a test changes it here) cannot
  // make publish read anything but the files it listed.
  std::function<void()> afterListing;
  // Files of at least this many bytes get their bzip2 blocks cut at content-defined
  // boundaries and a chunk index PATH.bz2.idx beside PATH.bz2 (named in the list by its
  // SHA-256), so that launchers can fetch only the blocks they lack.
  uint64_t indexFrom = kDefaultIndexFrom;
};

// The file in the output folder whose lock keeps a second publish into it waiting.
inline constexpr const char* kPublishLockName = ".publish.lock";

// One entry of files.xml as the server writes it.
struct ListEntry {
  bool critical = false;
  bool once = false;
  std::string path;         // relative, UTF-8, backslash separators
  int64_t size = 0;         // length of the .bz2 file
  // Length of the file itself, written as the optional attribute usize; absent in lists
  // written before it existed.
  std::optional<uint64_t> usize;
  std::string hash;         // MD5 of the uncompressed file, 32 lower-case hex digits
  // SHA-256 of the uncompressed file, 64 lower-case hex digits, written as the attribute
  // sha256; empty in lists written before it existed.
  std::string sha256;
  // SHA-256 of the chunk index PATH.bz2.idx beside the .bz2, 64 lower-case hex digits,
  // written as the attribute index-sha256; empty for a file published without one.
  std::string indexSha256;
  uint64_t timestamp = 0;   // Unix seconds; written in hexadecimal
  // Permission bits, written as the octal attribute mode ("755"): the owner's read and
  // write always, execute bits and read for group and others as the file has them.
  // Absent in lists written before it existed.
  std::optional<unsigned> mode;
  // Digests of the versions published at this path before the current one, newest
  // first (attribute earlier, space-separated): what removed.xml names once the path is
  // no longer published.
  std::vector<std::string> earlier;
};

struct UpdateList {
  std::optional<ListEntry> self;  // its timestamp, flags, mode and earlier are not written
  std::vector<ListEntry> entries;
  // SHA-256 of removed.xml beside the list (root attribute removed-sha256); empty when
  // nothing was removed.
  std::string removedSha256;
};

struct Summary {
  size_t files = 0;       // entries written to files.xml (the launcher included)
  size_t compressed = 0;  // new or changed files compressed in this run
  size_t kept = 0;        // unchanged files whose .bz2 and time stamp were kept
  size_t removed = 0;     // .bz2 files of entries that are no longer published
  size_t recorded = 0;    // paths that removed.xml names
};

// The text of files.xml for `list`: entries in the given order, attributes path, size,
// usize (when known), hash, sha256 (when known), index-sha256 (when any), then timestamp, once, mode (when known)
// and earlier (when any); "&" in paths written as "&amp;". The root carries
// removed-sha256 when given.
std::string FormatUpdateList(const UpdateList& list);

// Reads a files.xml written earlier, through the launchers' own list reader
// (Units/UpdateList.h), so that both take every attribute the same way; an absent file
// gives an empty list. An error when the file cannot be read or is not an update list.
platform::Result<UpdateList> ReadUpdateList(const std::filesystem::path& file);
// The same for the bytes of a list read from `file` (which errors name).
platform::Result<UpdateList> ReadUpdateListBytes(const std::string& bytes, const std::filesystem::path& file);

// True when `glob` (fnmatch syntax, "*" also crossing "/") matches the path relative to
// the game folder, "/"-separated; a glob without "/" may also match the file name alone.
bool MatchesGlob(const std::string& glob, const std::string& relative_path);

// Publishes `options.gameDir` into `options.outDir`, in phases: gather the files, check
// their names, read the previous list and removal record, prepare the targets, compress
// what changed into staging files, commit (rename into place, then replace or remove
// removed.xml, then replace files.xml), clean up what left the list. Each file is opened
// once and read through that descriptor, which must be the regular file the listing
// found; one replaced in between or changed while read is refused. Unchanged files (same
// digest as in the previous files.xml, their .bz2 still in place, decoding to the file
// when its times are later than the previous files.xml's or `options.verify` is set)
// keep their .bz2 and time stamp. With a signing key, the launcher must carry its public
// key. An existing files.xml that cannot be read is refused unless `options.force` is
// set; so is a removed.xml that is not the record the previous files.xml names by its
// SHA-256 (the run signs what it carries over, so it takes only what it wrote), and a
// symbolic link that leads outside the game folder.
// Progress lines go to `log`. On any error the previous publication stays in force:
// files.xml, removed.xml and every .bz2 the list names are as they were.
platform::Result<Summary> Publish(const Options& options, const std::function<void(const std::string&)>& log);

// The trusted comment of a list signed at `seconds` for `channel` (minisign's own form,
// so that a list signed with minisign itself carries its time the same way, then the
// channel field; Units/trust/Channel.h).
std::string TrustedComment(uint64_t seconds, std::string_view channel);

}  // namespace publish
