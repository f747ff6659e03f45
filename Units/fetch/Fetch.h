// Fetching the entries that verification left: large ones one request each, the rest in
// download.php batches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Units/run/RunContext.h"
#include "Units/list/File.h"
#include "Units/run/RunError.h"
#include "platform/Status.h"

namespace units {

// A batch request is sent as soon as its entries' sizes add up to more than this.
constexpr int64_t BatchLimit = 18'874'368;
// ... or as soon as it names this many files, or its names text (before compression)
// reaches this many bytes. The request body then stays below 1 MiB even for names that
// do not compress (the percent-encoded bzip2 of 260 KiB is at most about 800 kB), under
// what common servers accept by default (nginx 1 MiB, PHP 8 MiB), and download.php
// refuses more names than this.
constexpr size_t BatchNameLimit = 5'000;
constexpr size_t BatchNamesTextLimit = 256 * 1024;

class DecodePhase;
class Transfer;
struct TransferResult;

enum class FetchResult {
  UpToDate,  // nothing was needed ("All files are up to date...")
  Complete,  // every entry arrived and was checked ("Download complete...")
};

// Creates every folder below installDir that the entries' paths name. A file (or a link
// to one) in the way of a folder is removed first, unless `listedFiles` (list paths of
// the whole list that are also folders of it) names it: the list then wants both. The
// error names the folder as listed (context) with its errno.
platform::Status CreateFolders(const std::string& installDir, const std::vector<File>& files,
                               const std::vector<std::string>& listedFiles = {});

// The list paths of `list` (in FileLess order) that are at the same time the folder of
// another entry: a list that wants a file and a folder under one name.
std::vector<std::string> FilesThatAreAlsoFolders(const std::vector<File>& list);

// Fetches `files` (the entries to fetch and an end marker, or nothing), whose sizes add
// up to totalBytes. Each large entry gets a transfer of its own, then the batches go,
// several in flight at once, each worker with its own transfer (BatchFetch.h); the run's
// `transfer` is left as it is. Shows the final status text on success. `listedFiles` as for CreateFolders.
// `formerPaths`: list paths the list no longer names, whose files may still hold blocks
// of a large entry (KeptBlocks.h).
// Fails with the box that is due and the status "Could not update files": a folder that
// cannot be made ends the run with its end steps (nothing was fetched); any other
// failure ends the process (RunEnd::Close).
RunResult<FetchResult> FetchFiles(const RunContext& run, Transfer& transfer, std::vector<File> files, int64_t totalBytes,
                       const std::vector<std::string>& listedFiles = {},
                       const std::vector<std::string>& formerPaths = {});

// Why a reply that should have brought one file's stream did not, for the failure box:
// the transfer's own reason (FailureReason), the start of a reply that is no compressed
// file (an error page), or a reply that ended before the stream did. `decoded` is what
// the phase's EndReply said: false when it failed the reply, having shown why. Empty
// when the phase stopped the transfer and has shown its own box.
std::string ReplyFailureReason(const TransferResult& result, const DecodePhase& phase, bool decoded);

// The per-file address: address + percent-encoded UTF-8 path with '/' separators + ".bz2".
std::string PerFileAddress(const std::string& address, std::string_view path);

// bzip2 compression (block size 9) of a narrow text, for the batch request's name list.
std::string CompressText(std::string_view text);

// The bytes that the listed file sizes ("usize") of `files` need on disk, saturating.
int64_t BytesNeeded(const std::vector<File>& files);

}  // namespace units
