// Fetching the entries that verification left: large ones one request each, the rest in
// download.php batches.
#pragma once

#include <string>
#include <vector>

#include "Units/file_utils.h"

namespace units {

class TDownloaderThread;

// Creates every folder that the entries' paths name.
void CreateFolders(const std::vector<File>& files);

// True when every entry arrived or none was needed (final status text shown); false
// after a failure that has been reported.
bool FetchFiles(TDownloaderThread& run, std::vector<File>& files);

// The per-file address: address + percent-encoded UTF-8 path with '/' separators + ".bz2".
std::string PerFileAddress(const std::string& address, const std::u16string& path);

}  // namespace units
