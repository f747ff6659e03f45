// The small entries' part of a fetch: download.php batches, several in flight at once,
// each decoded as its reply arrives, its files' streams on a few decoding workers of its
// own (ParallelStreamSink.h) while the files are checked and placed in list order.
//
// The entries after the large ones are cut into batches exactly as one request after
// another would cut them (PlanBatches). Each worker has a transfer of its own (its own
// connection, kept from batch to batch) and takes the next batch in list order; the
// batch's entries go into a decode phase of their own, which stages, checks and renames
// each file as its stream ends. What the batches do together is shown by the run's
// thread: the status and the file bar follow the entry most recently started in any
// batch, the total bar counts the compressed bytes taken in by all of them, and the
// speed text is the phase's, once a second. The first failure wins: its box is the only
// one shown, the other batches are stopped (their unfinished files leave nothing behind)
// and the run ends with that failure's error, as if that batch had been the last one
// sent. Every worker has ended when FetchBatchesInFlight returns.
#pragma once

#include <cstddef>
#include <vector>

#include "Units/list/File.h"
#include "Units/run/RunContext.h"
#include "Units/run/RunError.h"

namespace units {

class DecodePhase;
class Transfer;

// Batches in flight at once per launcher, at most. Decoding bzip2 is what bounds a fresh
// install on a fast link, about one core per reply, so a few replies keep a desktop's
// cores busy while the next requests already wait at the server. The server side pays one
// PHP-FPM worker per reply in flight: the pool (server/nginx/brindlemoor-updates-fpm.conf,
// pm.max_children = 32) still serves eight launchers installing at once, and the
// requests of more queue at nginx until a worker is free rather than fail. More per
// launcher would mostly take pool workers from other players.
inline constexpr unsigned kBatchesInFlight = 4;

// How many batches are in flight on a machine whose process may use `cores` cores: one
// a core, at least two (one decodes while the next reply is on its way), at most
// kBatchesInFlight.
unsigned BatchesInFlightFor(unsigned cores);

// The entries [begin, end) of one batch request.
struct BatchRange {
  size_t begin = 0;
  size_t end = 0;
};

// The batches of `entries` (closed by an end marker) from index `from` on: a batch is
// closed as soon as its sizes add up to more than BatchLimit (the low 32 bits of each
// size, as the request limit counts), it names BatchNameLimit files or its names text
// reaches BatchNamesTextLimit bytes, or the end marker follows.
std::vector<BatchRange> PlanBatches(const std::vector<File>& entries, size_t from);

// One batch: the entries of `phase` from its cursor up to its end marker, in requests to
// download.php through `transfer`. A reply that is not bzip2 where an entry's stream
// should start is asked again once per entry, from that entry on. Fails with the box
// that is due ("Could not update files" follows, then the process ends), or with
// RunError::Stopped when the transfer was stopped.
RunStatus FetchBatch(const RunContext& run, Transfer& transfer, DecodePhase& phase);

// Fetches the entries of `phase` from its cursor on (all of them small) in batches, up to
// BatchesInFlightFor(the process's cores) at once, showing their progress on
// run.display. Returns whether a file arrived with the wrong content (its box has been
// shown, and the other files were still fetched). Fails as FetchBatch does, with the
// first failure of any batch.
RunResult<bool> FetchBatchesInFlight(const RunContext& run, DecodePhase& phase);

}  // namespace units
