/*
 * Keeps track of what a game folder no longer publishes, and which versions came before the
 * present ones. CarryHistory compares the previous list and removal record with the new list,
 * fills in each new entry's earlier digests and returns the next record. The other two public
 * functions turn such a record into XML text and back. CarryHistory changes the list it is given,
 * so it has to run before that list is formatted.
 */
#include "tools/publish/RemovalRecord.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "platform/Text.h"

namespace publish {
namespace {

using platform::Error;

// One pass over the input, so the ampersand of an inserted entity is not escaped again. The result
// fits an attribute value in double quotes.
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

// Appends the digests of `more` that `into` lacks, keeping at most `keep`; never `skip`.
void Merge(std::vector<std::string>& into, const std::vector<std::string>& more, const std::string& skip,
           size_t keep) {
  // The limit cuts off the tail, so callers pass the newest digests first: with `keep` 2, merging
  // c and d into b leaves b, c.
  for (const std::string& hash : more) {
    if (into.size() >= keep) return;
    if (hash.empty() || hash == skip || std::find(into.begin(), into.end(), hash) != into.end()) continue;
    into.push_back(hash);
  }
}

// The folders holding `list_path`: "a\b\c" gives "a" and "a\b".
std::vector<std::string> Folders(const std::string& list_path) {
  std::vector<std::string> folders;
  for (size_t sep = list_path.find('\\'); sep != std::string::npos; sep = list_path.find('\\', sep + 1)) {
    // A leading backslash would otherwise give an empty folder name.
    if (sep > 0) folders.push_back(list_path.substr(0, sep));
  }
  return folders;
}

// Paths that differ only in letter case fall back to a byte comparison, so their order does not
// depend on the input order.
bool ListOrder(const std::string& a, const std::string& b) {
  const int order = platform::CompareIgnoreCase(std::string_view(a), std::string_view(b));
  return order != 0 ? order < 0 : a < b;
}

}  // namespace

std::string FormatRemovalRecord(const RemovalRecord& record) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<removed>\n";
  for (const RemovedFile& file : record.files) {
    std::string hashes;
    for (const std::string& hash : file.hashes) hashes += (hashes.empty() ? "" : " ") + hash;
    xml += "<file path=\"" + Escaped(file.path) + "\" hashes=\"" + hashes + "\"/>\n";
  }
  for (const std::string& folder : record.folders) xml += "<folder path=\"" + Escaped(folder) + "\"/>\n";
  xml += "</removed>\n";
  return xml;
}

platform::Result<RemovalRecord> ReadRemovalRecord(const std::filesystem::path& file) {
  RemovalRecord record;
  struct stat info {};
  // Only a missing file counts as an empty record. Other failures go on to the parser, whose error
  // keeps an unreadable record from passing for no history.
  if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) return record;
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_file(file.c_str());
  if (!parsed) return Error{"cannot read the removal record " + file.string() + ": " + parsed.description()};
  if (std::strcmp(document.document_element().name(), "removed") != 0) {
    return Error{file.string() + " is not a removal record (its root element is not <removed>)"};
  }
  for (pugi::xml_node node : document.document_element().children()) {
    const std::string path = node.attribute("path").value();
    if (path.empty()) continue;
    if (std::strcmp(node.name(), "folder") == 0) {
      record.folders.push_back(path);
    } else if (std::strcmp(node.name(), "file") == 0) {
      RemovedFile removed{path, {}};
      std::istringstream hashes(node.attribute("hashes").value());
      for (std::string hash; hashes >> hash;) {
        // Digests are compared as plain strings in Merge, so they are brought to one letter case
        // here.
        std::transform(hash.begin(), hash.end(), hash.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        removed.hashes.push_back(hash);
      }
      record.files.push_back(std::move(removed));
    }
  }
  return record;
}

// The new entries must already have their digests, because an entry's current digest is kept out
// of its own `earlier`. The maps hold pointers into `previous` and `previous_record`.
RemovalRecord CarryHistory(const UpdateList& previous, const RemovalRecord& previous_record, UpdateList& list) {
  std::map<std::string, const ListEntry*> previous_by_path;
  for (const ListEntry& entry : previous.entries) previous_by_path.emplace(entry.path, &entry);
  std::map<std::string, const RemovedFile*> recorded_by_key;
  for (const RemovedFile& file : previous_record.files) recorded_by_key.emplace(Key(file.path), &file);

  std::set<std::string> published;  // keys of what the new list names
  std::set<std::string> live_folders;
  // The launcher counts as published, so an older entry at its path is not recorded as removed.
  if (list.self) published.insert(Key(list.self->path));
  for (ListEntry& entry : list.entries) {
    published.insert(Key(entry.path));
    for (const std::string& folder : Folders(entry.path)) live_folders.insert(Key(folder));
    std::vector<std::string> earlier;
    // With b published before and a in its `earlier`, new content c gets b, a; unchanged b keeps
    // a; a return to a gets b alone.
    if (auto before = previous_by_path.find(entry.path); before != previous_by_path.end()) {
      Merge(earlier, {before->second->hash}, entry.hash, kEarlierKept);
      Merge(earlier, before->second->earlier, entry.hash, kEarlierKept);
    } else if (auto removed = recorded_by_key.find(Key(entry.path)); removed != recorded_by_key.end()) {
      Merge(earlier, removed->second->hashes, entry.hash, kEarlierKept);  // published again
    }
    entry.earlier = std::move(earlier);
  }

  // The versions just taken away are the newest ones a player can have; those recorded
  // in earlier runs follow.
  std::map<std::string, RemovedFile> removed_by_key;
  // The first call for a key sets the spelling of the path and the front of its digests, so the
  // previous list has to be recorded before the older record.
  auto record = [&](const std::string& path, const std::vector<std::string>& hashes) {
    const std::string key = Key(path);
    if (published.count(key) != 0) return;
    RemovedFile& removed = removed_by_key.try_emplace(key, RemovedFile{path, {}}).first->second;
    Merge(removed.hashes, hashes, "", kRemovedKept);
  };
  for (const ListEntry& entry : previous.entries) {
    std::vector<std::string> versions{entry.hash};
    versions.insert(versions.end(), entry.earlier.begin(), entry.earlier.end());
    record(entry.path, versions);
  }
  for (const RemovedFile& file : previous_record.files) record(file.path, file.hashes);

  RemovalRecord result;
  std::map<std::string, std::string> folders_by_key;
  // A folder is left out while a published entry lies beneath it or has taken its name. If
  // data\old\x.bin goes and data\y.bin stays, data\old is recorded but data is not.
  auto add_folder = [&](const std::string& folder) {
    const std::string key = Key(folder);
    if (live_folders.count(key) == 0 && published.count(key) == 0) folders_by_key.try_emplace(key, folder);
  };
  for (auto& [key, removed] : removed_by_key) {
    // The folders are taken from the path before the move below empties it.
    for (const std::string& folder : Folders(removed.path)) add_folder(folder);
    result.files.push_back(std::move(removed));
  }
  // Folders from earlier runs are checked against the new list again, so one that is back in use
  // drops out.
  for (const std::string& folder : previous_record.folders) add_folder(folder);
  for (auto& [key, folder] : folders_by_key) result.folders.push_back(folder);
  std::sort(result.files.begin(), result.files.end(),
            [](const RemovedFile& a, const RemovedFile& b) { return ListOrder(a.path, b.path); });
  std::sort(result.folders.begin(), result.folders.end(), ListOrder);
  return result;
}

}  // namespace publish
