// The record that every stage of the update engine passes around, and the operations
// they share: the end marker, ordering without regard to case, moving entries to the
// front, digest text parsing, and the MD5 digest of an installed file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"
#include "platform/Status.h"
#include "platform/Timestamp.h"

namespace units {

using Timestamp = platform::Timestamp;

using platform::Md5Digest;

// An entry is large when its compressed size is strictly greater: it gets a request of
// its own and goes first.
constexpr int64_t LargeFileThreshold = 9'437'184;

// One entry of the update list. A default File (empty path, size 0) is the end marker of
// the file list.
struct File {
  bool critical = false;
  bool once = false;
  std::string path;  // UTF-8, relative to the installation folder, separators as listed
  Md5Digest hash{};
  int64_t size = 0;     // compressed size on the server; 0 marks the end of the list
  Timestamp timestamp;
  int64_t usize = -1;   // the file's own size when the list gives it ("usize"), else -1
  int mode = -1;        // the permission bits the list gives ("mode", Units/FileMode.h), else -1
  // The SHA-256 of the file's content when the list gives it ("sha256"); checked beside
  // the MD5 as the file arrives.
  std::optional<platform::Sha256Digest> sha256;
  // The SHA-256 of the chunk index PATH.bz2.idx beside the compressed file when the list
  // gives it ("index-sha256"): the file can then be fetched block by block.
  std::optional<platform::Sha256Digest> indexSha256;

  File() = default;
  // An entry from the list's values. Reads exactly the first 32 characters of
  // digest_text; fails with "Invalid hash: " + digest_text when it has fewer or a
  // non-hexadecimal one.
  static platform::Result<File> FromList(bool critical, bool once, std::string path, std::string_view digest_text,
                                         int64_t size, Timestamp timestamp);
};

// Whether `entry` is the end marker that closes a file list.
inline bool IsEndMarker(const File& entry) { return entry.size == 0 && entry.path.empty(); }

// Moves the entries that `matches` to the front, keeping their order, by exchanging each
// with the first entry that does not match; the others end in the order the exchanges
// leave them. An end marker last in the list never matches a size or flag test, and
// stays last.
template <class Predicate>
void MoveToFront(std::vector<File>& files, Predicate matches) {
  size_t front = 0;
  while (front < files.size() && matches(files[front])) ++front;
  for (size_t i = front + 1; i < files.size(); ++i) {
    if (matches(files[i])) std::swap(files[front++], files[i]);
  }
}

// Orders paths without regard to letter case; an empty path sorts first.
struct FileLess {
  bool operator()(const File& a, const File& b) const;
};

// Requires exactly 32 hexadecimal digits (either case); writes file.hash. Fails with
// "Invalid hash: " + text otherwise; bytes converted before the failing character stay
// written.
platform::Status ParseHash(std::string_view text, File& file);

// MD5 of the file at a list path below installDir (or at an absolute path when installDir
// is empty), read in 64 KiB blocks. A file that cannot be opened or read, or a folder,
// fails with the path as shown to the user ("/" for backslashes) and the errno.
platform::Result<Md5Digest> FileMD5(const std::string& installDir, std::string_view path);

// The same for a file already found on disk at `diskPath`, for a stage that has resolved
// the list path: no second lookup of its folders. `listPath`, with "/" for backslashes, is
// the error's context.
platform::Result<Md5Digest> FileMD5At(const std::filesystem::path& diskPath, std::string_view listPath);

// Sums that never overflow: a list may name any sizes.
int64_t SaturatingAdd(int64_t a, int64_t b);

}  // namespace units
