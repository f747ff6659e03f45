// The last update list this installation accepted, kept beside the state cache with the
// signature it came with and what the server said of each (Validators), so that the next
// run asks for both only if they changed. An unchanged list then costs a 304, and the kept
// bytes go through every check a fetched list goes through: the kept file is a shortcut,
// never a source of trust. Anything wrong with it (damaged, of another address, larger
// than the list may be) reads as nothing kept, and the list is fetched whole.
//
// The file: a header of "name: value" lines ending with an empty line, then the list's
// bytes and the signature's. The header gives each part's length and SHA-256, so a file
// cut short or changed on disk is found before anything of it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Units/fetch/Transfer.h"
#include "platform/Status.h"

namespace units {

// Bytes as a server sent them, with what it said of them.
struct KeptReply {
  std::string bytes;
  Validators validators;
};

struct KeptList {
  std::string address;  // the base address the list was fetched from
  KeptReply list;
  std::optional<KeptReply> signature;  // a signed list's files.xml.minisig
};

// Beside the state cache at `stateCachePath`, under names no list entry can take.
std::string KeptListPath(const std::string& stateCachePath);
std::string KeptRemovalRecordPath(const std::string& stateCachePath);

// The kept list at `path` when one is there, whole, fetched from `address`, with a list
// of at most `listLimit` bytes; nothing otherwise. Never waits (a FIFO there is nothing).
std::optional<KeptList> ReadKeptList(const std::string& path, const std::string& address, int64_t listLimit);

// Replaces the kept list at `path` (its folder made when missing): written beside it,
// flushed, renamed over it.
platform::Status WriteKeptList(const std::string& path, const KeptList& kept);

// The bytes of a small file kept by the launcher (the removal record), at most `limit`;
// nothing when there is none or it is larger.
std::optional<std::string> ReadKeptBytes(const std::string& path, int64_t limit);
// Replaces such a file as WriteKeptList does.
platform::Status WriteKeptBytes(const std::string& path, std::string_view bytes);

}  // namespace units
