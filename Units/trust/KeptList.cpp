/*
 * Stores the last accepted list and its signature in one file and reads them back only when the
 * whole file agrees with its own header. Writing puts a text header before the raw bytes; reading
 * parses that header, compares the address digest, then takes the parts in the order they were
 * written, moving one shared offset along. A mismatch on the way makes the result empty rather
 * than an error. Replacements go through ReplaceKept and reads through ReadKeptBytes, for the kept
 * list and for other small files alike. The signature is not verified here; that is left to the
 * caller.
 */
#include "Units/trust/KeptList.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "Units/install/StateCache.h"
#include "Units/trust/Signature.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"
#include "platform/digest/Sha256.h"

namespace units {
namespace {

// Marks the format. ParseHeader takes a file with another first line as nothing kept, so a changed
// layout needs a changed line.
constexpr std::string_view kFirstLine = "kept update list 1";
// Room for the header's lines: two validators per part, digests and lengths.
constexpr size_t kMaxHeaderSize = 8 * kMaxValidatorLength;

std::string BesideStateCache(const std::string& stateCachePath, std::string_view name) {
  return platform::PathToUtf8(
      platform::PathFromUtf8(stateCachePath).replace_filename(platform::PathFromUtf8(OwnFileName(name, true))));
}

std::string Sha256Text(std::string_view bytes) { return platform::Sha256Hex(platform::Sha256Of(bytes)); }

// The header's lines, "name: value" each.
struct Header {
  std::vector<std::pair<std::string, std::string>> lines;

  void Add(std::string name, std::string value) {
    // An empty value gets no line, and Value gives an empty string for a missing one, so an absent
    // etag comes back as it was.
    if (!value.empty()) lines.emplace_back(std::move(name), std::move(value));
  }
  const std::string* Find(std::string_view name) const {
    for (const auto& [key, value] : lines) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  std::string Value(std::string_view name) const {
    const std::string* value = Find(name);
    return value ? *value : std::string();
  }
};

void AddPart(Header& header, const std::string& name, const KeptReply& part) {
  // The length is written even for an empty part, as "0", so the line "signature-length" is there
  // exactly when a signature is kept. ReadKeptList relies on that.
  header.Add(name + "-length", std::to_string(part.bytes.size()));
  header.Add(name + "-sha256", Sha256Text(part.bytes));
  header.Add(name + "-etag", part.validators.etag);
  header.Add(name + "-last-modified", part.validators.lastModified);
}

std::string HeaderText(const KeptList& kept) {
  Header header;
  // A digest stands in for the address, which keeps the line printable whatever the address holds;
  // reading needs only to compare for equality.
  header.Add("address-sha256", Sha256Text(kept.address));
  AddPart(header, "list", kept.list);
  if (kept.signature) AddPart(header, "signature", *kept.signature);
  std::string text(kFirstLine);
  text += '\n';
  for (const auto& [name, value] : header.lines) text += name + ": " + value + "\n";
  return text + "\n";
}

// The header's lines up to the empty one; nothing when they are not such lines.
std::optional<Header> ParseHeader(std::string_view text, size_t& end) {
  const size_t close = text.find("\n\n");
  if (close == std::string_view::npos || close > kMaxHeaderSize) return std::nullopt;
  // One of the two newlines stays, so each line still ends with one and the search in the loop
  // cannot fail. With "kept update list 1", then "list-length: 5" and the empty line, close is 33,
  // lines has 34 characters and end is 35, the first byte of the list.
  std::string_view lines = text.substr(0, close + 1);
  end = close + 2;
  if (!lines.starts_with(std::string(kFirstLine) + "\n")) return std::nullopt;
  lines.remove_prefix(kFirstLine.size() + 1);
  Header header;
  while (!lines.empty()) {
    const size_t newline = lines.find('\n');
    const std::string_view line = lines.substr(0, newline);
    lines.remove_prefix(newline + 1);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view value = line.substr(colon + 2);
    for (char c : value) {
      // Only printable ASCII passes, since the validators go back to the server with the next
      // request; a stray carriage return makes the whole header unusable.
      if (c < 0x20 || c > 0x7e) return std::nullopt;
    }
    header.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return header;
}

// One part from the bytes after the header, at `at`: its length and digest checked.
std::optional<KeptReply> TakePart(const Header& header, const std::string& name, std::string_view body, size_t& at,
                                  int64_t limit) {
  const std::string length = header.Value(name + "-length");
  // Digits alone, at most 12 of them, keep stoll from throwing and the size from being negative.
  if (length.empty() || length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int64_t size = std::stoll(length);
  // The size is compared with what remains, not added to the offset first. The subtraction cannot
  // wrap, because the offset starts within the body and moves only by sizes that passed this
  // check. With 100 bytes and the offset at 40, a length of 61 is refused.
  if (size > limit || static_cast<uint64_t>(size) > body.size() - at) return std::nullopt;
  KeptReply part;
  part.bytes = std::string(body.substr(at, static_cast<size_t>(size)));
  if (Sha256Text(part.bytes) != header.Value(name + "-sha256")) return std::nullopt;
  // Moved only once the digest has matched, so the next part starts where this one ended.
  at += static_cast<size_t>(size);
  part.validators.etag = header.Value(name + "-etag");
  part.validators.lastModified = header.Value(name + "-last-modified");
  if (part.validators.etag.size() > kMaxValidatorLength || part.validators.lastModified.size() > kMaxValidatorLength) {
    return std::nullopt;
  }
  return part;
}

// The folder of `path` made when missing, then `path` replaced by `write` through a
// temporary file beside it.
using Writer = std::function<platform::Status(platform::FileHandle&)>;

platform::Status ReplaceKept(const std::string& path, const Writer& write) {
  const std::filesystem::path target = platform::PathFromUtf8(path);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return platform::Error{platform::PathToUtf8(target.parent_path()), ec.value()};
  // Until Commit the old file stays untouched: a failed write or sync returns before it. Being in
  // the same folder lets the temporary file be renamed over the target.
  platform::TemporaryFile file = TRY(platform::TemporaryFile::CreateBeside(target));
  TRY(write(file.File()));
  // The bytes must reach the disk before the rename does, or a crash could leave the new name on
  // unfinished contents.
  TRY(file.Sync());
  TRY(file.Commit());
  // Makes the rename itself durable. An error from here comes after the new file is already in
  // place.
  return platform::SyncFolder(platform::PathToUtf8(target.parent_path()));
}

}  // namespace

std::string KeptListPath(const std::string& stateCachePath) { return BesideStateCache(stateCachePath, "files.xml"); }

std::string KeptRemovalRecordPath(const std::string& stateCachePath) {
  return BesideStateCache(stateCachePath, "removed.xml");
}

std::optional<std::string> ReadKeptBytes(const std::string& path, int64_t limit) {
  platform::Result<platform::FileStatus> info = platform::StatusOf(path);
  if (!info || info->kind != platform::FileKind::kRegular) return std::nullopt;
  // Non-blocking, and checked again once open: what lies there may change meanwhile.
  auto file = platform::FileHandle::Open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  // Asks the open handle, not the path, so the answer holds for the very file that is read next,
  // even if the path was replaced after the first check.
  info = platform::StatusOf(*file);
  if (!info || info->kind != platform::FileKind::kRegular) return std::nullopt;
  platform::Result<std::string> content = file->ReadAll(static_cast<size_t>(limit));
  if (!content) return std::nullopt;
  return content.release_value();
}

platform::Status WriteKeptBytes(const std::string& path, std::string_view bytes) {
  return ReplaceKept(path, [&](platform::FileHandle& file) { return file.WriteAll(bytes); });
}

std::optional<KeptList> ReadKeptList(const std::string& path, const std::string& address, int64_t listLimit) {
  // Bounds the read as a whole; ParseHeader and TakePart then hold the header and each part to
  // their own limits.
  const int64_t limit = static_cast<int64_t>(kMaxHeaderSize) + listLimit + static_cast<int64_t>(kMaxSignatureFileSize);
  std::optional<std::string> content = ReadKeptBytes(path, limit);
  if (!content) return std::nullopt;
  size_t at = 0;
  std::optional<Header> header = ParseHeader(*content, at);
  if (!header || header->Value("address-sha256") != Sha256Text(address)) return std::nullopt;
  KeptList kept;
  kept.address = address;
  std::optional<KeptReply> list = TakePart(*header, "list", *content, at, listLimit);
  if (!list) return std::nullopt;
  kept.list = std::move(*list);
  if (header->Find("signature-length") != nullptr) {
    kept.signature = TakePart(*header, "signature", *content, at, static_cast<int64_t>(kMaxSignatureFileSize));
    // A signature the header announces must be intact. Otherwise the list is dropped too, rather
    // than returned as if it had been unsigned.
    if (!kept.signature) return std::nullopt;
  }
  // Bytes left over mean that header and body do not belong together, for instance a signature
  // without its header lines.
  if (at != content->size()) return std::nullopt;
  return kept;
}

platform::Status WriteKeptList(const std::string& path, const KeptList& kept) {
  return ReplaceKept(path, [&](platform::FileHandle& file) -> platform::Status {
    // The order must match ReadKeptList: header, list, signature. The parts have no separator,
    // only their lengths.
    TRY(file.WriteAll(HeaderText(kept)));
    TRY(file.WriteAll(kept.list.bytes));
    if (kept.signature) TRY(file.WriteAll(kept.signature->bytes));
    return {};
  });
}

}  // namespace units
