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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Units/list/UpdateList.h"
#include "Units/list/File.h"

namespace units {

struct RemovedFile {
  std::string path;  // list path, UTF-8, backslashes
  std::vector<Md5Digest> hashes;
};

struct RemovalRecord {
  std::vector<RemovedFile> files;
  std::vector<std::string> folders;  // list paths, UTF-8, backslashes
};

// Parses the record's text. Nothing when it is not XML, or when any path in it is empty
// or could lead outside the installation folder (the whole record is refused then).
// Elements other than `file` and `folder` and digests that are not 32 hexadecimal digits
// are ignored.
std::optional<RemovalRecord> ParseRemovalRecord(std::string_view text);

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
