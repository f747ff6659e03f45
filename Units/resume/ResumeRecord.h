// A large file is fetched into its staged file in whole bzip2 blocks, so that a fetch cut
// short (a dropped connection, a killed run) continues from the last complete block
// instead of from byte 0. Beside the staged bytes lies a small record that says where
// they stop: which entry they belong to (its list path, digests and size), the bit
// offset in the entry's .bz2 where the next block starts, how many decoded bytes precede
// it, the stream's combined CRC up to there, and the MD5 and SHA-256 of those decoded
// bytes in progress (saved digest states), so that a continued fetch goes on hashing
// where the earlier one stopped instead of reading the kept bytes back into MD5.
//
// Both names hold a backslash, which no list entry can take on disk, and are derived
// from the target's file name alone, so a later run finds them again. The record is
// replaced atomically and only after the staged bytes it describes are on disk: after a
// crash at any point the pair is either consistent or detected as not matching (the
// record names more bytes than the staged file holds, or its own check fails).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Units/list/File.h"
#include "platform/AtomicFile.h"
#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"
#include "platform/Status.h"

namespace units {

// Every resumable pair's names start with this prefix.
inline constexpr const char* kResumePrefix = ".resume" PLATFORM_OWN_NAME_MARK;
// Records are small; anything longer is not one.
inline constexpr size_t kResumeRecordLimit = 8192;
// Marks a record holds at most (ResumePoint::sha256Marks).
inline constexpr size_t kMaxSha256Marks = 16;

// Where a fetch can continue: at a block boundary of the entry's first bzip2 stream.
struct ResumePoint {
  uint64_t nextBit = 0;   // bit offset of the next block's magic (or the end marker) in the .bz2
  int64_t written = 0;    // decoded bytes of the file before it
  uint32_t streamCrc = 0; // the stream's combined CRC over the blocks before it
  int level = 9;          // the stream's block size digit (1..9)
  // The digests of the file's first `written` bytes, in progress: both count exactly
  // `written` bytes.
  platform::Md5State md5State{};
  platform::Sha256State sha256State{};
  // SHA-256 states the fetch passed earlier, each counting fewer bytes than the next and
  // all fewer than `written` (at most kMaxSha256Marks): the kept bytes between two of
  // them can be checked on their own, so the read-back runs on several cores.
  std::vector<platform::Sha256State> sha256Marks{};

  bool operator==(const ResumePoint&) const = default;
};

struct ResumeRecord {
  std::string listPath;  // the entry's path as listed
  Md5Digest md5{};
  std::optional<platform::Sha256Digest> sha256;
  int64_t size = 0;      // the listed compressed size
  ResumePoint point;

  // The record belongs to this entry as it is listed now: same path, digests and size.
  bool Describes(const File& entry) const;
  static ResumeRecord For(const File& entry, const ResumePoint& point);
};

// Adds `state` (taken at a later checkpoint than every mark) to the marks when it lies
// far enough past the last one: at least 4 MiB and a sixteenth of its count. When the
// marks then exceed kMaxSha256Marks, every other one goes, so that they stay spread over
// the whole file.
void AddSha256Mark(std::vector<platform::Sha256State>& marks, const platform::Sha256State& state);

// The record as text: one "key value" line per field and a CRC-32 line over the rest.
std::string EncodeResumeRecord(const ResumeRecord& record);
// Nothing for anything that is not exactly such a text: unknown or missing fields,
// values out of range, digest states that cannot be restored or that count other than
// the written bytes, marks out of order or too many, a wrong check line, more than
// kResumeRecordLimit bytes (and so for a record of the first version, which has no
// digest states). A record of the version before this one has no marks and is read
// with none.
std::optional<ResumeRecord> DecodeResumeRecord(std::string_view text);

// The names of a target's resumable pair, in the target's folder.
struct ResumePaths {
  std::filesystem::path data;    // the staged bytes
  std::filesystem::path record;  // the record
  static ResumePaths For(const std::filesystem::path& target);
};

// Whether a file name (no folder) is part of some resumable pair, and which: the data
// file's name for both.
std::optional<std::string> ResumePairKey(std::string_view fileName);

// The pair that the file at `file` belongs to; nothing for any other file.
std::optional<ResumePaths> ResumePairOf(const std::filesystem::path& file);

// Reads the record at `path` (at most kResumeRecordLimit bytes). Nothing when it is
// missing, unreadable or malformed.
std::optional<ResumeRecord> ReadResumeRecord(const std::filesystem::path& path);

// Makes the staged bytes durable (fdatasync), then replaces the record atomically.
platform::Status SaveResumeRecord(const ResumePaths& paths, const ResumeRecord& record);

// Removes both files of the pair; nothing when they are gone.
void RemoveResumePair(const ResumePaths& paths);

}  // namespace units
