// A large entry fetched with requests of its own, resumably: its bytes are staged in whole
// bzip2 blocks beside a record of where they stop (Units/ResumeRecord.h), so that a
// transfer that fails is asked again from the last complete block (an HTTP range), in
// this run after a pause, or in the next run while the entry is listed unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Units/list/File.h"
#include "Units/list/ListPath.h"
#include "Units/resume/ResumeRecord.h"
#include "Units/run/RunContext.h"
#include "Units/run/RunError.h"

namespace units {

class DecodePhase;

// Fetches the entry under the phase's cursor (a large one). Continues from its record
// when the record describes the entry as listed now and the staged bytes hold what it
// counts; anything else starts the file over: a server that answers a range with the
// whole file (decoded from its start), a range that starts elsewhere, bytes that do not
// decode from the recorded block, or a file that comes out with a wrong digest.
//
// A transfer that fails on the way (a reset, a stall, a cut, an HTTP status that says
// "later": 408, 429, 500, 502, 503, 504) is asked again after each of the limits'
// retry pauses in turn; one that brought further complete blocks earns its retries
// back. The stop request is honoured during the pauses. Other failures (a status such as
// 404, a file that cannot be written, data that does not decode) fail at once with the
// failure box. On every failure and on a stop, the staged bytes and their record stay
// for the next run (unless nothing complete was staged).
RunStatus FetchLargeEntry(const RunContext& run, DecodePhase& phase);

// The resumable pair whose data file is `data` and whose record is `record` is the one a
// fetch of `entry` continues: the record describes the entry as listed now, and the pair
// is the one beside the entry's file below `installDir`. `names` caches folder lookups.
bool ContinuesPair(const std::string& installDir, const File& entry, const ResumeRecord& record,
                   const std::filesystem::path& data, FolderNames* names = nullptr);

// Decoded bytes of `entry` that an earlier attempt staged beside `target` and that its
// fetch will continue from: what the resumable pair's record counts when the record
// describes the entry as listed now, at most what the staged file holds; 0 otherwise.
int64_t ResumableBytes(const std::filesystem::path& target, const File& entry);

// Removes the resumable pairs beside the files at `paths` (list paths below `installDir`)
// that no fetch of this run continues: all but those whose record describes an entry of
// `toFetch` as listed now. A pair lingers otherwise once its file has been found current
// or has been taken out of the list.
void DropUnusedResumePairs(const std::string& installDir, const std::vector<std::string>& paths,
                           const std::vector<File>& toFetch);

}  // namespace units
