#include "Units/fetch/BatchFetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Units/fetch/DecodePhase.h"
#include "Units/fetch/Fetch.h"
#include "Units/fetch/Transfer.h"
#include "Units/list/ListPath.h"
#include "Units/run/DownloadSettings.h"
#include "Units/run/Messages.h"
#include "Units/run/RunDisplay.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/Thread.h"

namespace units {
namespace {

// How often the run's thread shows what the batches have done: often enough for bars
// that move smoothly, seldom enough that the window's thread is no bottleneck.
constexpr std::chrono::milliseconds kShowEvery{50};

// A failed fetch: the box, the status "Could not update files", then the process ends.
RunError FetchFailure(std::string text) {
  return RunError::Box(Notice{std::move(text), messages::kUnableToDownload, platform::MbIcon::Error}).Closing();
}

// A batch reply's bytes reach the decoder in pieces of up to this many: most small files'
// streams then arrive whole in one piece, where the network's reads of 16 KiB would have
// the decoder check a block again with each read, and hand it to libbzip2 after a few.
constexpr size_t kReplyPieceBytes = 1 << 20;

// Held bytes go on after this long at the latest, whether the piece is full or not: on a
// slow link the bars and files move as the bytes arrive.
constexpr std::chrono::milliseconds kHeldAtMost{50};

// Holds a batch reply's bytes until a piece is full (or kHeldAtMost has passed since its
// first byte came), then hands them to the phase. A piece the phase refuses stops the
// transfer with the next bytes, or fails Flush.
class ReplyPieces final : public ByteSink {
 public:
  explicit ReplyPieces(DecodePhase& phase) : phase_(phase) {}

  size_t Write(const char* data, size_t size) override {
    if (refused_) return 0;
    if (held_.size() + size > kReplyPieceBytes && !Flush()) return 0;
    if (size >= kReplyPieceBytes) {
      refused_ = phase_.Write(data, size) != size;
      return refused_ ? 0 : size;
    }
    if (held_.empty()) heldSince_ = std::chrono::steady_clock::now();
    held_.append(data, size);
    if (HeldTooLong() && !Flush()) return 0;
    return size;
  }
  void Header(std::string_view line) override { phase_.Header(line); }
  void Idle() override {
    if (HeldTooLong()) (void)Flush();
    phase_.Idle();
  }
  // Hands over what is held: false when the phase refused it (or an earlier piece).
  bool Flush() {
    if (refused_) return false;
    if (held_.empty()) return true;
    refused_ = phase_.Write(held_.data(), held_.size()) != held_.size();
    held_.clear();
    return !refused_;
  }

 private:
  bool HeldTooLong() const {
    return !held_.empty() && std::chrono::steady_clock::now() - heldSince_ >= kHeldAtMost;
  }

  DecodePhase& phase_;
  std::string held_;
  std::chrono::steady_clock::time_point heldSince_;
  bool refused_ = false;
};

// The requests of one batch, on the phase that holds its entries.
class BatchRequests {
 public:
  BatchRequests(const RunContext& run, Transfer& transfer, DecodePhase& phase)
      : run_(run), transfer_(transfer), phase_(phase) {}

  RunStatus Fetch();

 private:
  const File& EntryAt(size_t i) const { return phase_.Entries()[i]; }
  RunError Stopped();
  RunError BatchFailure(const std::string& reason);
  RunError StatusFailure(long httpStatus);

  const RunContext& run_;
  Transfer& transfer_;
  DecodePhase& phase_;
};

// The run was asked to stop mid-reply: the file being written is discarded, and the
// installed one stays as it was.
RunError BatchRequests::Stopped() {
  phase_.Abort();
  return RunError::Stopped();
}

// The server's text (or the file it says is missing), else why the transfer failed, then
// the hint about letter case.
RunError BatchRequests::BatchFailure(const std::string& reason) {
  phase_.Abort();
  // "Missing", one separator and the requested name: show the path without ".bz2".
  std::string text = phase_.ServerText();
  const std::string_view missing = messages::kMissingReply;
  if (text.compare(0, missing.size(), missing) == 0) {
    text = text.size() < missing.size() + 5 ? std::string()
                                             : ShownPath(text.substr(missing.size() + 1, text.size() - missing.size() - 5));
  }
  // The reply's text is the server's: bounded on its own, so the hint after it stays.
  text = text.empty() ? reason : platform::BoundedText(text, 512);
  return FetchFailure(text + "\n" + run_.display.Text(StatusTextId::PathCaseSensitive));
}

RunError BatchRequests::StatusFailure(long httpStatus) {
  phase_.Abort();
  std::string text = messages::kHttpStatusReply + std::to_string(httpStatus) + ".";
  if (!phase_.ServerText().empty()) text += "\n" + platform::BoundedText(phase_.ServerText(), 512);
  return FetchFailure(std::move(text));
}

RunStatus BatchRequests::Fetch() {
  std::string names;
  size_t nameCount = 0;
  uint32_t batchSum = 0;  // the low 32 bits of each size, as the request limit counts
  std::string lastRetried;
  const std::string url = run_.settings.address + "download.php";

  size_t i = phase_.Cursor();
  while (!IsEndMarker(EntryAt(i))) {
    batchSum += static_cast<uint32_t>(static_cast<uint64_t>(EntryAt(i).size));
    names += EntryAt(i).path + ".bz2*";
    ++nameCount;
    // The request body and the server's work stay bounded, whatever the files' sizes.
    const bool bodyFull = nameCount >= BatchNameLimit || names.size() >= BatchNamesTextLimit;
    if (batchSum <= BatchLimit && !bodyFull && !IsEndMarker(EntryAt(i + 1))) {
      ++i;
      continue;
    }

    names.pop_back();
    const std::string body = "files=" + PercentEncode(CompressText(names));
    // The reply's streams, one per file, are decoded on a few workers beside the
    // transfer; the files are still checked and put in place in list order, one by one.
    phase_.BeginReply(/*parallel=*/true);
    ReplyPieces reply(phase_);
    TransferResult result = transfer_.Post(url, body, reply);
    // The bytes still held are decoded as if the transfer had handed them over itself.
    if (!result.stopped && !reply.Flush()) result.ok = false;
    // The workers may find only once the reply is whole that its bytes stopped being
    // bzip2 where a stream should start: as if the transfer had stopped there.
    // A failed transfer's files whose streams arrived whole are placed all the same.
    bool decoded = true;
    if (!result.stopped && !phase_.Fault()) {
      decoded = phase_.EndReply(/*complete=*/result.ok);
      if (!decoded && phase_.ReplyWasNotBzip2()) result.ok = false;
    }
    names.clear();
    nameCount = 0;
    batchSum = 0;
    if (result.stopped) return Stopped();
    if (phase_.Fault()) return *phase_.Fault();

    // The server refused the request or failed: asking again would fail the same way.
    if (result.httpStatus >= 400) return StatusFailure(result.httpStatus);
    if (result.ok) {
      if (!decoded || !phase_.DeliveredUpTo(i + 1)) return BatchFailure(ReplyFailureReason(result, phase_, decoded));
      ++i;
      continue;
    }
    // The server could not deliver the entry whose stream should have started: ask once
    // more, starting with it.
    const File* current = phase_.Current();
    if (phase_.ReplyWasNotBzip2() && current != nullptr && current->path != lastRetried) {
      lastRetried = current->path;
      i = phase_.Cursor();
      continue;
    }
    return BatchFailure(ReplyFailureReason(result, phase_, /*decoded=*/true));
  }
  return {};
}

// What the batches in flight share: the next batch to take, their progress as their
// displays relay it, and the first failure. Workers and the run's thread meet here only.
class InFlight {
 public:
  InFlight(const RunContext& run, DecodePhase& phase, std::vector<BatchRange> plan, unsigned workers)
      : run_(run),
        phase_(phase),
        plan_(std::move(plan)),
        reported_(workers, 0),
        batchOf_(workers, SIZE_MAX),
        running_(workers),
        opensPhase_(phase_.Received() == 0) {
    shownTotal_ = phase_.Received();
  }

  // The worker's next batch, in list order; none once all are taken or the fetch stops.
  std::optional<BatchRange> NextBatch(unsigned worker) {
    std::lock_guard lock(mutex_);
    if (failed_ || next_ >= plan_.size()) return std::nullopt;
    reported_[worker] = 0;  // a fresh phase counts from zero
    batchOf_[worker] = next_;
    return plan_[next_++];
  }
  // The batch that holds the phase's first entry (no large entry came before it).
  bool OpensPhase(const BatchRange& batch) const { return opensPhase_ && batch.begin == plan_.front().begin; }
  // Another worker's batch failed (or the fetch was stopped there): this worker's
  // transfer stops, and no batch starts. The failing worker's own transfer ends by the
  // failure it met, as it would alone.
  bool StopsWorker(unsigned worker) const {
    std::lock_guard lock(mutex_);
    return failed_ && failedWorker_ != worker;
  }

  // A worker's display applied its report: the bytes it took in count for the total;
  // an entry it started becomes the one shown, with its file bar.
  void Relay(unsigned worker, ProgressReport& report) {
    std::lock_guard lock(mutex_);
    if (report.totalPositionChanged) {
      received_ += report.totalPosition - reported_[worker];
      reported_[worker] = report.totalPosition;
      changed_ = true;
    }
    if (report.statusTextChanged) {
      // The phase's first entry (the first batch's first) is shown whatever follows it,
      // as when one reply after another brings the entries.
      if (opensPhase_ && batchOf_[worker] == 0 && !firstStatus_) firstStatus_ = report.statusText;
      status_ = report.statusText;
      statusChanged_ = true;
      shownWorker_ = worker;
      fileMax_ = 0;
      filePosition_ = 0;
      fileChanged_ = true;
    }
    if (worker == shownWorker_ && report.fileMaxChanged) {
      fileMax_ = report.fileMax;
      fileChanged_ = true;
    }
    if (worker == shownWorker_ && report.filePositionChanged) {
      filePosition_ = report.filePosition;
      fileChanged_ = true;
    }
    report = ProgressReport{};
  }

  // A worker's box. A box that stops its batch (every one but a wrong digest's) claims the
  // failure for that worker; once the fetch fails, no other box is shown.
  void Notify(unsigned worker, const Notice& notice) {
    {
      std::lock_guard lock(mutex_);
      if (failed_) return;
      if (notice.text != messages::kHashesMismatch) Fail(worker);
    }
    run_.display.Notify(notice);
  }

  // A worker's batch ended with `error`: the fetch ends with it, unless another worker
  // failed first.
  void Failed(unsigned worker, RunError error) {
    std::lock_guard lock(mutex_);
    if (error_ || (failed_ && failedWorker_ != worker)) return;
    Fail(worker);
    error_ = std::move(error);
  }
  void DigestMismatchSeen() {
    std::lock_guard lock(mutex_);
    digestMismatch_ = true;
  }
  void WorkerEnded() {
    std::lock_guard lock(mutex_);
    --running_;
    ended_.notify_all();
  }

  // The run's thread: waits up to `wait` for every worker to end.
  bool WaitForWorkers(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, wait, [&] { return running_ == 0; });
  }
  // The run's thread: shows what has changed since the last call.
  void Show();

  // Once every worker has ended.
  std::optional<RunError> TakeError() { return std::exchange(error_, std::nullopt); }
  bool FetchFailed() const { return failed_; }
  bool AnyDigestMismatch() const { return digestMismatch_; }

 private:
  void Fail(unsigned worker) {
    if (failed_) return;
    failed_ = true;
    failedWorker_ = worker;
  }

  const RunContext& run_;
  DecodePhase& phase_;  // the fetch's own: its count before the batches, its speed meter
  const std::vector<BatchRange> plan_;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  size_t next_ = 0;
  std::vector<int64_t> reported_;  // by worker: its current phase's count so far
  std::vector<size_t> batchOf_;    // by worker: the index of its current batch in plan_
  unsigned running_;
  bool failed_ = false;
  unsigned failedWorker_ = 0;
  std::optional<RunError> error_;
  bool digestMismatch_ = false;

  int64_t received_ = 0;  // taken in by all batches
  bool changed_ = false;
  std::string status_;
  bool statusChanged_ = false;
  unsigned shownWorker_ = 0;
  int64_t fileMax_ = 0, filePosition_ = 0;
  bool fileChanged_ = false;
  // No large entry came first: the batches open the phase, and its first entry's status
  // is shown once (firstShown_) before any later one.
  const bool opensPhase_;
  std::optional<std::string> firstStatus_;

  // The run's thread only.
  bool firstShown_ = false;
  int64_t shownTotal_ = 0;
  bool labelsShown_ = false;
};

void InFlight::Show() {
  std::unique_lock lock(mutex_);
  if (!changed_ && !statusChanged_ && !fileChanged_) return;
  const int64_t total = phase_.Received() + received_;
  const std::optional<std::string> status = statusChanged_ ? std::optional(status_) : std::nullopt;
  const std::optional<std::string> first = firstShown_ ? std::nullopt : firstStatus_;
  const bool fileChanged = fileChanged_;
  const int64_t fileMax = fileMax_, filePosition = filePosition_;
  changed_ = statusChanged_ = fileChanged_ = false;
  lock.unlock();

  ProgressReport& report = run_.display.report;
  // The phase's first bytes show the transfer's labels, when no large file did.
  if (!labelsShown_ && phase_.Received() == 0) {
    run_.display.ShowTransferLabels(true);
    report.SetSpeedText("");
  }
  labelsShown_ = true;
  if (first && first != status) {
    report.SetStatusText(*first);
    run_.display.Apply();
  }
  if (first) firstShown_ = true;
  if (status) report.SetStatusText(*status);
  if (fileChanged) report.SetFileMax(fileMax).SetFilePosition(filePosition);
  // A reply that turned out to be the server's text takes back bytes counted a moment
  // before; the bar never goes back.
  shownTotal_ = std::max(shownTotal_, total);
  report.SetTotalPosition(shownTotal_).SetSizeText(SizeText(shownTotal_, phase_.TotalBytes()));
  SpeedMeter& speed = phase_.Speed();
  const int64_t now = platform::QueryPerformanceCounter();
  if (now - speed.lastTick > speed.frequency) {
    const double seconds = static_cast<double>(now - speed.lastTick) / static_cast<double>(speed.frequency);
    report.SetSpeedText(SpeedText(static_cast<double>(shownTotal_ - speed.receivedAtLastTick) / seconds));
    speed.lastTick = now;
    speed.receivedAtLastTick = shownTotal_;
  }
  run_.display.Apply();
}

// A worker's boxes go through the shared gate.
class WorkerNotices final : public Noticeboard {
 public:
  WorkerNotices(InFlight& shared, unsigned worker) : shared_(shared), worker_(worker) {}
  void Notify(const Notice& notice) override { shared_.Notify(worker_, notice); }

 private:
  InFlight& shared_;
  unsigned worker_;
};

// One worker: a transfer of its own, then batch after batch until none is left.
void RunWorker(const RunContext& run, const std::vector<File>& entries, InFlight& shared, unsigned worker) {
  WorkerNotices notices(shared, worker);
  RunDisplay display(run.settings, notices, [&shared, worker](ProgressReport& report) { shared.Relay(worker, report); });
  const RunContext context{run.settings, run.installDir, display, run.limits, run.worker};
  std::unique_ptr<Transfer> transfer =
      Transfer::Create(run.limits, [&] { return run.worker.Terminated() || shared.StopsWorker(worker); });
  if (!transfer) {
    shared.Failed(worker, RunError::TransferFailed(nullptr, messages::kTransferNotStarted).Closing());
    return;
  }
  while (std::optional<BatchRange> batch = shared.NextBatch(worker)) {
    std::vector<File> batchEntries(entries.begin() + static_cast<std::ptrdiff_t>(batch->begin),
                                   entries.begin() + static_cast<std::ptrdiff_t>(batch->end));
    int64_t batchBytes = 0;
    for (const File& entry : batchEntries) batchBytes = SaturatingAdd(batchBytes, entry.size);
    DecodePhase phase(std::move(batchEntries), run.installDir, display, batchBytes);
    if (!shared.OpensPhase(*batch)) phase.ContinuesPhase();
    RunStatus fetched = FetchBatch(context, *transfer, phase);
    if (phase.DigestMismatchSeen()) shared.DigestMismatchSeen();
    if (!fetched) {
      shared.Failed(worker, std::move(fetched.error()));
      return;
    }
  }
}

}  // namespace

unsigned BatchesInFlightFor(unsigned cores) { return std::clamp(cores, 2u, kBatchesInFlight); }

std::vector<BatchRange> PlanBatches(const std::vector<File>& entries, size_t from) {
  std::vector<BatchRange> batches;
  size_t begin = from;
  uint32_t batchSum = 0;
  size_t nameCount = 0;
  size_t namesText = 0;
  for (size_t i = from; i < entries.size() && !IsEndMarker(entries[i]); ++i) {
    batchSum += static_cast<uint32_t>(static_cast<uint64_t>(entries[i].size));
    namesText += entries[i].path.size() + 5;  // the path, ".bz2" and "*"
    ++nameCount;
    const bool bodyFull = nameCount >= BatchNameLimit || namesText >= BatchNamesTextLimit;
    const bool last = i + 1 >= entries.size() || IsEndMarker(entries[i + 1]);
    if (batchSum <= BatchLimit && !bodyFull && !last) continue;
    batches.push_back({begin, i + 1});
    begin = i + 1;
    batchSum = 0;
    nameCount = 0;
    namesText = 0;
  }
  return batches;
}

RunStatus FetchBatch(const RunContext& run, Transfer& transfer, DecodePhase& phase) {
  return BatchRequests(run, transfer, phase).Fetch();
}

RunResult<bool> FetchBatchesInFlight(const RunContext& run, DecodePhase& phase) {
  std::vector<BatchRange> plan = PlanBatches(phase.Entries(), phase.Cursor());
  if (plan.empty()) return false;
  const unsigned workers =
      std::min(BatchesInFlightFor(platform::ProcessorCount()), static_cast<unsigned>(plan.size()));
  InFlight shared(run, phase, std::move(plan), workers);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (unsigned worker = 0; worker < workers; ++worker) {
      threads.emplace_back([&, worker] {
        // Only the standard library throws here (out of memory): the fetch fails with it.
        try {
          RunWorker(run, phase.Entries(), shared, worker);
        } catch (const std::exception& error) {
          shared.Failed(worker, RunError::Unexpected(error.what()));
        }
        shared.WorkerEnded();
      });
    }
    while (!shared.WaitForWorkers(kShowEvery)) shared.Show();
  }  // every worker has ended here
  shared.Show();
  if (std::optional<RunError> error = shared.TakeError()) return std::move(*error);
  // A box claimed the failure, but its batch ended without one: the run still fails.
  if (shared.FetchFailed()) return RunError::StatusOnly().Closing();
  return shared.AnyDigestMismatch();
}

}  // namespace units
