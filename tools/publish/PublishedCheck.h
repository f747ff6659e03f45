// Whether a .bz2 that publish keeps still holds the file it stands for. A kept .bz2 is
// otherwise trusted by its size alone, and bytes of the same size put in its place (a
// damaged disk, a copy gone wrong, a hand on the server) would be served on.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Units/chunks/ChunkIndex.h"

namespace publish {

// The digests and length of a file's content, lower-case hex.
struct ContentDigests {
  std::string md5;
  std::string sha256;
  uint64_t bytes = 0;
  bool operator==(const ContentDigests&) const = default;
};

// True when the .bz2 at `compressed` decodes as launchers decode it (one bzip2 stream,
// nothing after it) to exactly the content `expected` describes. False as well when it
// cannot be read: compressing the file again mends both. Decodes on up to `workers`
// threads and stops as soon as the output runs past the expected length.
bool DecodesTo(const std::filesystem::path& compressed, const ContentDigests& expected, unsigned workers);

// The chunk index at `index_file` when its bytes have the SHA-256 `listed_sha256` (hex, as
// the list names it), it reads as an index and it describes a .bz2 of `compressed_size`
// bytes that holds `file_size` bytes: an index that may stay beside a kept .bz2. Nothing
// otherwise, or when it cannot be read.
std::optional<units::chunks::ChunkIndex> ReadKeptIndex(const std::filesystem::path& index_file,
                                                       std::string_view listed_sha256, uint64_t compressed_size,
                                                       uint64_t file_size);

// True when the .bz2 at `compressed` holds every block where `index` says: its header names
// the index's level, and each block, decoded on its own from its bit offset, is sound, ends
// where its bits end and holds the recorded length, CRC and SHA-256. Decodes on up to
// `workers` threads. False as well when the file cannot be read.
bool BlocksMatchIndex(const std::filesystem::path& compressed, const units::chunks::ChunkIndex& index,
                      unsigned workers);

// True when a published file may have been changed since `list_written` (the
// modification time of the files.xml that named it): its modification or status-change
// time is later. Every write, rename or replacement moves the status-change time, which
// no program can set back. Without a previous list, or when the file cannot be read,
// true.
bool ChangedSince(const struct stat& published, const std::optional<timespec>& list_written);

}  // namespace publish
