#include "Units/list/Removals.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "Units/list/ListPath.h"
#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace units {
namespace {

std::optional<Md5Digest> ParseDigest(std::string_view text) {
  Md5Digest digest{};
  if (!platform::ParseHex(text, digest)) return std::nullopt;
  return digest;
}

std::vector<Md5Digest> ParseDigests(std::string_view text) {
  std::vector<Md5Digest> digests;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (auto digest = ParseDigest(text.substr(start, end - start))) digests.push_back(*digest);
    start = end + 1;
  }
  return digests;
}

// A recorded path must name something below the installation folder.
platform::Result<std::string> RecordedPath(const pugi::xml_node& node) {
  std::string path = node.attribute("path").value();
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  if (path.empty()) return platform::Error{std::string("a <") + node.name() + "> without a path"};
  if (!IsSafeListPath(path)) return platform::Error{"a path that could lead outside the installation folder: " + path};
  return path;
}

// The key under which paths compare without regard to letter case or separator.
std::string Folded(std::string_view listPath) {
  std::string folded = platform::FoldCase(listPath);
  std::replace(folded.begin(), folded.end(), '/', '\\');
  return folded;
}

// Every folder that holds `listPath` ("a\b\c" gives "a" and "a\b"), folded.
void AddFolders(std::string_view listPath, std::set<std::string>& folders) {
  const std::string folded = Folded(listPath);
  for (size_t sep = folded.find('\\'); sep != std::string::npos; sep = folded.find('\\', sep + 1)) {
    if (sep > 0) folders.insert(folded.substr(0, sep));
  }
}

// The name itself (a link not followed) stands for something of this kind.
bool IsNamed(const fs::path& path, platform::FileKind kind) {
  platform::Result<platform::FileStatus> status = platform::LinkStatusOf(platform::PathToUtf8(path));
  return status && status->kind == kind;
}

// True when no folder between installDir and `disk` is a symbolic link: what is removed
// lies inside the installation, not wherever a link leads.
bool NoLinkOnTheWay(const std::string& installDir, const fs::path& disk) {
  const fs::path relative = disk.lexically_relative(platform::PathFromUtf8(installDir));
  if (relative.empty() || *relative.begin() == "..") return false;
  fs::path at = platform::PathFromUtf8(installDir);
  auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != last; ++part) {
    at /= *part;
    if (!IsNamed(at, platform::FileKind::kFolder)) return false;
  }
  return true;
}

bool RemoveIfPublished(const std::string& installDir, const RemovedFile& removed, FolderNames& names) {
  const fs::path disk = InstallPath(installDir, removed.path, &names);
  if (!IsNamed(disk, platform::FileKind::kRegular)) return false;
  if (!NoLinkOnTheWay(installDir, disk)) return false;
  platform::Result<platform::Md5Digest> digest = platform::Md5OfFile(platform::PathToUtf8(disk));
  if (!digest) return false;
  if (std::find(removed.hashes.begin(), removed.hashes.end(), *digest) == removed.hashes.end()) return false;
  return platform::RemoveFile(platform::PathToUtf8(disk)).ok();
}

bool RemoveIfEmpty(const std::string& installDir, const std::string& folder, FolderNames& names) {
  const fs::path disk = InstallPath(installDir, folder, &names);
  if (!IsNamed(disk, platform::FileKind::kFolder)) return false;
  if (!NoLinkOnTheWay(installDir, disk)) return false;
  return platform::RemoveEmptyFolder(platform::PathToUtf8(disk)).ok();  // fails, as it should, when anything is inside
}

}  // namespace

bool IsBoundRecord(std::string_view text, std::string_view listedSha256) {
  return platform::FoldCase(platform::Sha256Hex(platform::Sha256Of(text))) == platform::FoldCase(listedSha256);
}

platform::Result<RemovalRecord> ParseRemovalRecord(std::string_view text) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (!parsed) {
    return platform::Error{std::string("not XML: ") + parsed.description() + " at byte " + std::to_string(parsed.offset)};
  }
  RemovalRecord record;
  for (pugi::xml_node node : document.document_element().children()) {
    if (node.type() != pugi::node_element) continue;
    const bool is_file = std::strcmp(node.name(), "file") == 0;
    if (!is_file && std::strcmp(node.name(), "folder") != 0) continue;
    platform::Result<std::string> path = RecordedPath(node);
    if (!path) return path.error();
    if (is_file) {
      record.files.push_back({std::move(*path), ParseDigests(node.attribute("hashes").value())});
    } else {
      record.folders.push_back(std::move(*path));
    }
  }
  return record;
}

void KeepListed(RemovalRecord& record, const FileSet& listed, const std::string& gamePath) {
  File probe;
  std::erase_if(record.files, [&](const RemovedFile& removed) {
    // As the list's reader keeps paths: a malformed sequence reads as U+FFFD.
    probe.path = platform::Utf16ToUtf8(platform::Utf8ToUtf16(removed.path));
    return listed.contains(probe);  // published again: its entry decides
  });
  std::set<std::string> keptFolders;
  for (const File& entry : listed) AddFolders(entry.path, keptFolders);
  AddFolders(platform::ExtractFilePath(gamePath) + "data.dat", keptFolders);
  std::erase_if(record.folders, [&](const std::string& folder) { return keptFolders.count(Folded(folder)) != 0; });
}

RemovalCount ApplyRemovals(const std::string& installDir, const RemovalRecord& record) {
  RemovalCount count;
  // Most recorded files are gone already; each folder is listed once to look for them
  // under another letter case. Removing a name may leave it in a listing: a later
  // lookup that finds it fails at lstat, and no two records name one file.
  FolderNames names;
  for (const RemovedFile& removed : record.files) {
    if (RemoveIfPublished(installDir, removed, names)) ++count.files;
  }
  std::vector<std::string> folders = record.folders;
  // Deepest first: a folder that held only recorded folders is empty once they are gone.
  auto depth = [](const std::string& path) {
    return std::count_if(path.begin(), path.end(), [](char c) { return c == '\\' || c == '/'; });
  };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& folder : folders) {
    if (RemoveIfEmpty(installDir, folder, names)) ++count.folders;
  }
  return count;
}

RemovalCount ApplyRemovals(const std::string& installDir, RemovalRecord record, const FileSet& listed,
                           const std::string& gamePath) {
  KeepListed(record, listed, gamePath);
  return ApplyRemovals(installDir, record);
}

}  // namespace units
