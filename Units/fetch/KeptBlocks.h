// An entry whose list names a chunk index (File::indexSha256, Units/chunks/
// ChunkIndex.h), fetched in part: the blocks of the new file that a local file already
// holds are copied from it, and only the others are fetched, by HTTP range requests on
// the same static .bz2, and decoded on their own from their bits.
//
// The sources are files that may hold the new file's chunks: the entry's own older copy,
// and files of the same extension that the list no longer names (a renamed or split
// archive) or that are about to be replaced (KeptBlockSources). Each source is cut with
// the chunker the index names; a chunk whose SHA-256 and length are a block's is that
// block. The new file is assembled in order through a staged file (EntryWriter): every
// copied chunk is hashed again as it is copied, every fetched block must decode to its
// recorded length, CRC and SHA-256, and the finished file must have the listed MD5 (and
// SHA-256) before it replaces the installed one.
//
// Whatever does not fit ends the attempt quietly, and the entry is then fetched whole as
// ever: no source, an index that cannot be fetched or is not the listed one or not
// readable, a server that does not answer ranges, a wrong block, a transfer that breaks
// off, or a copy so different that fetching its blocks would save too little.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Units/list/File.h"
#include "Units/run/RunContext.h"
#include "Units/run/RunError.h"

namespace units {

class DecodePhase;

// Ranges are worth asking only while they bring at most this share of the compressed
// file (in percent): beyond it, the index, the requests and decoding block by block
// cost about what they save, and one whole-file request (decoded on every core) is as
// quick.
inline constexpr uint64_t kMaxFetchedPercent = 75;
// Sources cut for one entry besides its own older copy: each is read whole.
inline constexpr size_t kMaxOtherSources = 4;

enum class KeptBlocksOutcome {
  Placed,     // the entry is in place (or named in a "Hashes mismatch!" box) and the cursor has moved on
  WholeFile,  // nothing came of it: fetch the entry whole
};

// The files worth cutting for the entry under the phase's cursor, best first: its own
// older copy, then files of the same extension (letter case ignored) among
// `formerPaths` (list paths the list no longer names) and among the entries after it
// that are still to be fetched (their older copies are still on disk). Only regular
// files between a sixteenth and sixteen times the entry's listed file size count.
std::vector<std::filesystem::path> KeptBlockSources(DecodePhase& phase, const std::string& installDir,
                                                    const std::vector<std::string>& formerPaths);

// Whether a local file may hold blocks of `entry` (to be fetched): the list names its
// index, and its own older copy or a file of the same extension among `formerPaths` is
// on disk. Such an entry is fetched like a large one, with requests of its own, even
// when its compressed size would put it in a batch.
bool MayHoldKeptBlocks(const std::string& installDir, const File& entry, const std::vector<std::string>& formerPaths);

// Moves the entries after the large ones at the front of `files` that MayHoldKeptBlocks
// right behind them, keeping the order of both groups; the end marker stays last.
void MoveKeptBlockEntriesForward(std::vector<File>& files, const std::string& installDir,
                                 const std::vector<std::string>& formerPaths);

// Tries to assemble the entry under the phase's cursor from `sources` and ranges.
// Fails only when the run is to stop or the phase cannot go on (its Fault).
RunResult<KeptBlocksOutcome> FetchWithKeptBlocks(const RunContext& run, DecodePhase& phase,
                                                 const std::vector<std::filesystem::path>& sources);

}  // namespace units
