// The decode path: every transfer except the update list is decompressed (bzip2), written
// to its file and checked against its MD5 while it arrives. One fetch phase is one
// continuous sequence of bzip2 streams, one per file entry in list order, whatever the
// number of transfers that deliver it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace units {

class TDownloaderThread;

// libcurl write function; userdata is the TDownloaderThread. Returns size * count when
// every byte was handled, 0 to abort the transfer.
//
// The first block of a phase (run.receivedBytes == 0) creates the entry that
// run.currentFile designates (the launcher's own file name gets ".new" appended); each
// stream end closes and checks the file and opens the next entry; the end marker (empty
// path) leaves nothing open. After a reply that is not bzip2 where a stream should
// start, run.lastDecodeResult is BZ_DATA_ERROR_MAGIC (-5), run.serverText holds the
// reply's text from that point, run.receivedBytes counts only the bytes used before it,
// and the entry's file is open, empty and ready for its stream in a new request. A file
// whose digest differs shows "Hashes mismatch!" and is removed, so that no later check
// can take it for current; the transfer goes on.
size_t DecodeSink(char* data, size_t size, size_t count, void* userdata);

// Starts a fetch phase: fresh decompressor and digest, run.receivedBytes 0. The caller
// sets run.fileList/currentFile, totalBytes and lastTick.
void BeginDecodePhase(TDownloaderThread& run);

// True when nothing of the current entry's stream has been taken in yet (also at the
// end marker): a reply that ended here carried complete streams only.
bool AtEntryStart(const TDownloaderThread& run);

// True when a file of the current phase did not match its digest.
bool DigestMismatchSeen(const TDownloaderThread& run);

// After a failed transfer: closes run.outputFile and removes the file whose stream had
// not completed (a partly written or still empty file). A file left behind with the
// wrong content could pass a later quick check on its timestamp alone.
void AbandonPartialFile(TDownloaderThread& run);

// "R of T (P%)": each amount as "%.1lf GB" above 1,000,000,000 bytes, else "%.0lf MB"
// (decimal units); P is 100 * received / total truncated, 0 when total is not positive.
std::string SizeText(int64_t received, int64_t total);

// bzip2 compression (block size 9) of a narrow text, for the batch request's name list.
std::string CompressText(std::string_view text);

}  // namespace units
