// Files that the publisher once published and no longer does. Beside files.xml the server
// may offer the removal record removed.xml:
//
//   <removed>
//     <file path="data\maps\level 2.map" hashes="MD5 MD5..."/>   digests of versions once published there
//     <folder path="data\maps"/>                                  a folder once created, now holding no listed file
//   </removed>
//
// The list binds it through its root attribute "removed-sha256" (the record's SHA-256),
// so a record that does not belong to the list in hand (an older or newer publication, a
// damaged or forged file) is refused, and a signature over the list covers it too. A list
// without the attribute has nothing removed, and its run asks for no record at all.
// Launchers that know nothing of the record ignore the attribute and never ask for it.
//
// What is removed, once a run's fetches have all succeeded: a regular file (not a link)
// at a recorded path whose content is one of the recorded versions, unless the list names
// that path (letter case ignored); then each recorded folder that is left empty, deepest
// first. A file the player made or changed, and a folder holding anything, stay.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Units/list/UpdateList.h"
#include "Units/list/File.h"
#include "platform/Status.h"

namespace units {

// The record's name beside files.xml, on the server and in publish's output folder.
inline constexpr const char* kRemovalRecordName = "removed.xml";

struct RemovedFile {
  std::string path;               // list path, UTF-8, backslashes
  std::vector<Md5Digest> hashes;  // newest first, as publish writes them
};

struct RemovalRecord {
  std::vector<RemovedFile> files;
  std::vector<std::string> folders;  // list paths, UTF-8, backslashes
  bool Empty() const { return files.empty() && folders.empty(); }
};

// True when `text` is the record that a list binds through `listedSha256` (its root
// attribute removed-sha256, hexadecimal in either case): its SHA-256 is that digest.
bool IsBoundRecord(std::string_view text, std::string_view listedSha256);

// Parses the record's text; the one reader of removed.xml, for launchers and publish
// alike. An error saying why when it is not XML, or when any path in it is empty or
// could lead outside the installation folder (the whole record is refused then).
// The root's name, elements other than `file` and `folder`, and digests that are not 32
// hexadecimal digits are ignored.
platform::Result<RemovalRecord> ParseRemovalRecord(std::string_view text);

struct RemovalCount {
  size_t files = 0;
  size_t folders = 0;
};

// Takes out of the record what must stay whatever lies on disk: the files the list names
// (letter case ignored), and the folders that hold them or the folder of the game path
// (where data.dat lies).
void KeepListed(RemovalRecord& record, const FileSet& listed, const std::string& gamePath);

// Removes what a record that went through KeepListed names below installDir (absolute),
// as the header says; nothing is reached through a symbolic link.
RemovalCount ApplyRemovals(const std::string& installDir, const RemovalRecord& record);

// Both at once.
RemovalCount ApplyRemovals(const std::string& installDir, RemovalRecord record, const FileSet& listed,
                           const std::string& gamePath);

}  // namespace units
