/*
 * Carries version history from one publish to the next and writes the removal record as XML.
 * CarryHistory compares the previous list and record with the new list, fills in the earlier
 * digests of the new entries in place, and returns a record of the paths and folders that have
 * gone. The new list must already hold its final paths and hashes, since these decide what counts
 * as published and which digest is current. Digests are hexadecimal text in the lists but binary
 * in the record, so they are converted on the way across. FormatRemovalRecord then turns a record
 * into text, keeping its order.
 */
#include "tools/publish/RemovalHistory.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/digest/Md5.h"
#include "platform/Text.h"

namespace publish {
namespace {

using units::Md5Digest;
using units::RemovalRecord;
using units::RemovedFile;

// Each character is looked at once, so the ampersand of an inserted entity is not escaped again.
// The quote matters because the values are written between double quotes.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Paths that launchers treat as one (letter case ignored) share one key.
std::string Key(const std::string& list_path) { return platform::FoldCase(list_path); }

// An absent digest of the list (an empty text) is no version.
bool IsAbsent(const std::string& hex) { return hex.empty(); }
// A binary digest has no empty form; this overload lets Merge serve both digest types.
bool IsAbsent(const Md5Digest&) { return false; }

// Appends the digests of `more` that `into` lacks, keeping at most `keep`; never `skip`.
template <class Digest>
void Merge(std::vector<Digest>& into, const std::vector<Digest>& more, size_t keep, const Digest* skip = nullptr) {
  // Earlier positions win, so callers pass the newest versions first. With A in `into`, B, A, C in
  // `more` and room for two, the result is A, B.
  for (const Digest& hash : more) {
    if (into.size() >= keep) return;
    if (IsAbsent(hash) || (skip && hash == *skip) || std::find(into.begin(), into.end(), hash) != into.end()) continue;
    into.push_back(hash);
  }
}

// The list's digests (hexadecimal) as the record holds them; what is no MD5 is dropped,
// as launchers would ignore it.
std::vector<Md5Digest> Digests(const std::vector<std::string>& hex) {
  std::vector<Md5Digest> digests;
  for (const std::string& text : hex) {
    Md5Digest digest{};
    if (platform::ParseHex(text, digest)) digests.push_back(digest);
  }
  return digests;
}

// The record's digests as the list writes them.
std::vector<std::string> HexDigests(const std::vector<Md5Digest>& digests) {
  std::vector<std::string> hex;
  for (const Md5Digest& digest : digests) hex.push_back(platform::Md5Hex(digest));
  return hex;
}

// The folders holding `list_path`: "a\b\c" gives "a" and "a\b".
std::vector<std::string> Folders(const std::string& list_path) {
  std::vector<std::string> folders;
  for (size_t sep = list_path.find('\\'); sep != std::string::npos; sep = list_path.find('\\', sep + 1)) {
    // A leading backslash yields no empty folder name: "\a\b" gives only "\a".
    if (sep > 0) folders.push_back(list_path.substr(0, sep));
  }
  return folders;
}

// Paths that differ only in case fall back to a byte comparison, so the order does not depend on
// how the input was arranged.
bool ListOrder(const std::string& a, const std::string& b) {
  const int order = platform::CompareIgnoreCase(std::string_view(a), std::string_view(b));
  return order != 0 ? order < 0 : a < b;
}

}  // namespace

std::string FormatRemovalRecord(const RemovalRecord& record) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<removed>\n";
  for (const RemovedFile& file : record.files) {
    std::string hashes;
    for (const Md5Digest& hash : file.hashes) hashes += (hashes.empty() ? "" : " ") + platform::Md5Hex(hash);
    xml += "<file path=\"" + Escaped(file.path) + "\" hashes=\"" + hashes + "\"/>\n";
  }
  for (const std::string& folder : record.folders) xml += "<folder path=\"" + Escaped(folder) + "\"/>\n";
  xml += "</removed>\n";
  return xml;
}

RemovalRecord CarryHistory(const UpdateList& previous, const RemovalRecord& previous_record, UpdateList& list) {
  // Both maps point into the arguments, which must stay unchanged while they are in use. When a
  // path occurs twice, emplace keeps the first.
  std::map<std::string, const ListEntry*> previous_by_path;
  for (const ListEntry& entry : previous.entries) previous_by_path.emplace(entry.path, &entry);
  std::map<std::string, const RemovedFile*> recorded_by_key;
  for (const RemovedFile& file : previous_record.files) recorded_by_key.emplace(Key(file.path), &file);

  std::set<std::string> published;  // keys of what the new list names
  std::set<std::string> live_folders;
  if (list.self) published.insert(Key(list.self->path));
  for (ListEntry& entry : list.entries) {
    published.insert(Key(entry.path));
    for (const std::string& folder : Folders(entry.path)) live_folders.insert(Key(folder));
    std::vector<std::string> earlier;
    if (auto before = previous_by_path.find(entry.path); before != previous_by_path.end()) {
      // The version just replaced goes ahead of the older ones. If B with earlier A is followed by
      // C, the entry gets B, A; if A is published again instead, it gets only B, because the
      // current digest is skipped.
      Merge(earlier, {before->second->hash}, kEarlierKept, &entry.hash);
      Merge(earlier, before->second->earlier, kEarlierKept, &entry.hash);
    } else if (auto removed = recorded_by_key.find(Key(entry.path)); removed != recorded_by_key.end()) {
      Merge(earlier, HexDigests(removed->second->hashes), kEarlierKept, &entry.hash);  // published again
    }
    entry.earlier = std::move(earlier);
  }

  // The versions just taken away are the newest ones a player can have; those recorded
  // in earlier runs follow.
  std::map<std::string, RemovedFile> removed_by_key;
  // Relies on `published` being complete, so it runs only after the loop above. A path that is
  // published again drops out of the record here; its old digests have already moved to the
  // entry's earlier list.
  auto record = [&](const std::string& path, const std::vector<Md5Digest>& hashes) {
    const std::string key = Key(path);
    if (published.count(key) != 0) return;
    // The first spelling of a path is kept, and later calls with the same key only append digests
    // until kRemovedKept is reached.
    RemovedFile& removed = removed_by_key.try_emplace(key, RemovedFile{path, {}}).first->second;
    Merge(removed.hashes, hashes, kRemovedKept);
  };
  for (const ListEntry& entry : previous.entries) {
    std::vector<std::string> versions{entry.hash};
    versions.insert(versions.end(), entry.earlier.begin(), entry.earlier.end());
    record(entry.path, Digests(versions));
  }
  for (const RemovedFile& file : previous_record.files) record(file.path, file.hashes);

  RemovalRecord result;
  std::map<std::string, std::string> folders_by_key;
  auto add_folder = [&](const std::string& folder) {
    const std::string key = Key(folder);
    // A folder is left out while a listed entry still lies below it, or when its name now belongs
    // to a published file. If "a\b\c" goes and "a\d" stays, only "a\b" is recorded.
    if (live_folders.count(key) == 0 && published.count(key) == 0) folders_by_key.try_emplace(key, folder);
  };
  for (auto& [key, removed] : removed_by_key) {
    // The folders are taken from the path before the next line moves it away.
    for (const std::string& folder : Folders(removed.path)) add_folder(folder);
    result.files.push_back(std::move(removed));
  }
  // Folders recorded earlier are tested again, so one that holds published entries once more
  // leaves the record.
  for (const std::string& folder : previous_record.folders) add_folder(folder);
  for (auto& [key, folder] : folders_by_key) result.folders.push_back(folder);
  // The maps are ordered by folded key; sorting again puts files and folders in list order by the
  // spelling that is written out.
  std::sort(result.files.begin(), result.files.end(),
            [](const RemovedFile& a, const RemovedFile& b) { return ListOrder(a.path, b.path); });
  std::sort(result.folders.begin(), result.folders.end(), ListOrder);
  return result;
}

}  // namespace publish
