#include "Units/fetch/ResumableFetch.h"
#include "Units/fetch/HeaderLine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Units/fetch/DecodePhase.h"
#include "Units/run/DownloadSettings.h"
#include "Units/fetch/Fetch.h"
#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "Units/run/RunDisplay.h"
#include "Units/resume/ResumeRecord.h"
#include "Units/fetch/StagedFile.h"
#include "Units/fetch/Transfer.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/Paths.h"

namespace units {
namespace {

namespace fs = std::filesystem;

constexpr size_t kErrorTextLimit = 512;
// Records are replaced at most this often while a file arrives; a kill loses at most
// the blocks since.
constexpr auto kRecordInterval = std::chrono::milliseconds(200);
// A reply that does not fit the kept bytes starts the file over; a server that keeps
// doing so fails like any other.
constexpr int kMaxStartOvers = 2;

bool StatusSaysLater(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Saves records off the transfer's thread: each save flushes the staged bytes first,
// which may take a while. Only the newest checkpoint waiting is saved.
class Recorder {
 public:
  Recorder(ResumePaths paths, const File& entry) : paths_(std::move(paths)), entry_(entry) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Recorder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Post(const ResumePoint& point) {
    {
      std::lock_guard lock(mutex_);
      pending_ = point;
    }
    changed_.notify_all();
  }
  // Saves `point` now, once a save under way has ended; nothing older is saved after it.
  void SaveNow(const ResumePoint& point) {
    std::unique_lock lock(mutex_);
    pending_.reset();
    changed_.wait(lock, [&] { return !busy_; });
    (void)SaveResumeRecord(paths_, ResumeRecord::For(entry_, point));
  }
  // Forgets what waits and removes the pair, once a save under way has ended.
  void RemovePair() {
    std::unique_lock lock(mutex_);
    pending_.reset();
    changed_.wait(lock, [&] { return !busy_; });
    RemoveResumePair(paths_);
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      const ResumePoint point = *pending_;
      pending_.reset();
      busy_ = true;
      lock.unlock();
      // A record that cannot be saved leaves the one before: resuming is a saving, never
      // a condition of the fetch.
      (void)SaveResumeRecord(paths_, ResumeRecord::For(entry_, point));
      lock.lock();
      busy_ = false;
      changed_.notify_all();
      changed_.wait_for(lock, kRecordInterval, [&] { return stop_; });
    }
  }

  const ResumePaths paths_;
  const File entry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ResumePoint> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// What one request brought, as the sink saw it.
struct Attempt {
  std::optional<ResumePoint> from;  // asked from from->nextBit / 8 on
  long status = 0;                  // of the last reply whose headers arrived
  std::optional<uint64_t> rangeStart;
  bool started = false;        // the body's first byte has been seen
  bool decoding = false;       // the body goes to the phase
  bool errorReply = false;     // an error status: its text is kept, nothing decoded
  bool wrongRange = false;     // a range that starts elsewhere than asked
  bool phaseRefused = false;   // the phase stopped the transfer (its box is shown)
  std::string errorText;
};

// Between the transfer and the phase: reads the reply's status and range, and decides at
// the first byte of the body what the body is.
class ResumeSink final : public ByteSink {
 public:
  ResumeSink(DecodePhase& phase, Attempt& attempt, std::function<DecodePhase::Adoption()> startFresh)
      : phase_(phase), attempt_(attempt), startFresh_(std::move(startFresh)) {}

  void Header(std::string_view line) override {
    if (StartsWithIgnoreCase(line, "HTTP/")) {
      const size_t space = line.find(' ');
      attempt_.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      attempt_.rangeStart.reset();
    } else if (StartsWithIgnoreCase(line, "Content-Range:")) {
      // "bytes FIRST-LAST/LENGTH"
      std::string_view value = line.substr(14);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (StartsWithIgnoreCase(value, "bytes ")) {
        value.remove_prefix(6);
        uint64_t first = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), first);
        if (error == std::errc() && end != value.data() && end < value.data() + value.size() && *end == '-') {
          attempt_.rangeStart = first;
        }
      }
    }
  }

  void Idle() override {
    if (attempt_.decoding) phase_.Idle();
  }

  size_t Write(const char* data, size_t size) override {
    if (!attempt_.started && !Start()) return 0;
    if (attempt_.errorReply) {
      const size_t room = kErrorTextLimit - std::min(kErrorTextLimit, attempt_.errorText.size());
      attempt_.errorText.append(data, std::min(room, size));
      return size;
    }
    const size_t taken = phase_.Write(data, size);
    if (taken < size) attempt_.phaseRefused = true;
    return taken;
  }

 private:
  bool Start() {
    attempt_.started = true;
    const long status = attempt_.status;
    const std::optional<ResumePoint>& from = attempt_.from;
    if (status == 206 && from) {
      // Only the bytes asked for continue the kept ones.
      if (attempt_.rangeStart != from->nextBit / 8) {
        attempt_.wrongRange = true;
        return false;
      }
      phase_.BeginResumedReply(*from);
      attempt_.decoding = true;
      return true;
    }
    if (status == 200 || (status == 206 && attempt_.rangeStart == 0)) {
      // The whole file (a server that ignores ranges, or a fresh request): decoded from
      // its start into a fresh staged file.
      const DecodePhase::Adoption adopted = startFresh_();
      if (adopted != DecodePhase::Adoption::Ready) {
        attempt_.phaseRefused = true;
        return false;
      }
      phase_.BeginReply(/*parallel=*/true);
      attempt_.decoding = true;
      return true;
    }
    attempt_.errorReply = true;
    return true;
  }

  DecodePhase& phase_;
  Attempt& attempt_;
  std::function<DecodePhase::Adoption()> startFresh_;
};

class LargeEntryFetch {
 public:
  LargeEntryFetch(const RunContext& run, DecodePhase& phase, fs::path target)
      : run_(run),
        phase_(phase),
        index_(phase.Cursor()),
        entry_(phase.Entries()[index_]),
        target_(std::move(target)),
        paths_(ResumePaths::For(target_)),
        recorder_(paths_, entry_) {}

  RunStatus Run();

 private:
  // Names this entry: the phase's cursor has moved on when the reply went on past it.
  RunError Failure(const std::string& reason) {
    KeepForNextRun();
    phase_.Abort();
    return RunError::TransferFailed(&entry_, reason).Closing();
  }
  // The staged bytes stay with a record of their last complete block.
  void KeepForNextRun() {
    if (const std::optional<ResumePoint>& point = phase_.Checkpoint(); point && phase_.Cursor() == index_) {
      recorder_.SaveNow(*point);
    } else {
      recorder_.RemovePair();
    }
  }
  // The run is to stop: what is staged stays for the next one.
  RunError Stop() {
    KeepForNextRun();
    phase_.Abort();
    return RunError::Stopped();
  }
  void StartOver() {
    phase_.Abort();
    recorder_.RemovePair();
    from_.reset();
    ++startOvers_;
  }
  uint64_t CheckpointBit() const {
    const std::optional<ResumePoint>& point = phase_.Checkpoint();
    return phase_.Cursor() == index_ && point ? point->nextBit : 0;
  }
  // Waits, asking for the stop request now and then; false when it came.
  bool Pause(std::chrono::milliseconds pause) const {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
      if (run_.worker.Terminated()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    return !run_.worker.Terminated();
  }
  std::string Reason(const Attempt& attempt, const TransferResult& result, bool decoded) const {
    if (attempt.errorReply) {
      std::string reason = "HTTP status " + std::to_string(attempt.status);
      if (!attempt.errorText.empty()) {
        reason += "\n" + std::string(messages::kReplyNotCompressed) + platform::BoundedText(attempt.errorText, 200);
      }
      return reason;
    }
    return ReplyFailureReason(result, phase_, decoded);
  }

  const RunContext& run_;
  DecodePhase& phase_;
  const size_t index_;
  const File entry_;
  const fs::path target_;
  const ResumePaths paths_;
  Recorder recorder_;
  std::optional<ResumePoint> from_;
  int startOvers_ = 0;
};

RunStatus LargeEntryFetch::Run() {
  if (std::optional<ResumeRecord> record = ReadResumeRecord(paths_.record); record && record->Describes(entry_)) {
    from_ = record->point;
  } else {
    // Another entry's, an older version's, or bytes without a record: of no use.
    RemoveResumePair(paths_);
  }
  phase_.OnCheckpoint([this](const ResumePoint& point) { recorder_.Post(point); });
  struct Unhook {
    DecodePhase& phase;
    ~Unhook() { phase.OnCheckpoint({}); }
  } unhook{phase_};

  const platform::TThread& worker = run_.worker;
  std::unique_ptr<Transfer> transfer = Transfer::Create(run_.limits, [&worker] { return worker.Terminated(); });
  if (!transfer) return RunError::TransferFailed(phase_.Current(), messages::kTransferNotStarted).Closing();
  const std::string url = PerFileAddress(run_.settings.address, entry_.path);
  const std::vector<std::chrono::milliseconds>& pauses = run_.limits.retryPauses;
  size_t retries = 0;

  for (;;) {
    if (from_) {
      platform::Result<StagedFile> kept = StagedFile::OpenResumable(target_, paths_.data, /*fresh=*/false);
      const DecodePhase::Adoption adopted =
          kept ? phase_.AdoptEntry(std::move(*kept), from_, [&worker] { return worker.Terminated(); })
               : DecodePhase::Adoption::DoesNotMatch;
      if (adopted == DecodePhase::Adoption::Failed) return Failure("");
      if (adopted == DecodePhase::Adoption::DoesNotMatch) {
        StartOver();
        continue;
      }
    }
    Attempt attempt;
    attempt.from = from_;
    ResumeSink sink(phase_, attempt, [this] {
      recorder_.RemovePair();
      platform::Result<StagedFile> fresh = StagedFile::OpenResumable(target_, paths_.data, /*fresh=*/true);
      if (!fresh) {
        run_.display.Notify(WriteFailureNotice(run_.display.Text(StatusTextId::FileInUse), platform::PathToUtf8(target_),
                                               fresh.error().errnum, platform::MbIcon::Error));
        return DecodePhase::Adoption::Failed;
      }
      return phase_.AdoptEntry(std::move(*fresh), std::nullopt);
    });
    // How far the staged blocks reached before this request (0: nothing staged).
    const uint64_t reachedBefore = CheckpointBit();
    TransferResult result = from_ ? transfer->GetFrom(url, from_->nextBit / 8, sink) : transfer->Get(url, sink);
    if (result.stopped || phase_.Stopped()) return Stop();
    if (phase_.Fault()) return *phase_.Fault();
    const bool decoded = attempt.decoding ? phase_.EndReply(result.ok) : true;
    if (phase_.Stopped()) return Stop();
    if (phase_.Fault()) return *phase_.Fault();

    if (phase_.ResumeFailed() || attempt.wrongRange || (from_ && attempt.status == 416)) {
      if (startOvers_ >= kMaxStartOvers) return Failure(Reason(attempt, result, decoded));
      StartOver();
      continue;
    }
    if (attempt.decoding && result.ok && decoded && phase_.DeliveredUpTo(index_ + 1)) {
      // Committed (or refused for its digest): the pair is gone either way.
      recorder_.RemovePair();
      return {};
    }

    bool retryable = !result.refusedRedirect && !result.untrustedCertificate;
    if (attempt.errorReply) {
      retryable = retryable && StatusSaysLater(attempt.status);
    } else if (attempt.phaseRefused || !decoded) {
      retryable = false;  // the phase has shown why
    }
    // Progress earns the retries back: only a transfer that keeps failing at the same
    // place runs out of them.
    if (CheckpointBit() > reachedBefore) retries = 0;
    const std::optional<ResumePoint> now = phase_.Cursor() == index_ ? phase_.Checkpoint() : std::nullopt;
    if (!retryable || retries >= pauses.size()) return Failure(Reason(attempt, result, decoded));

    from_ = now;
    if (from_) {
      recorder_.SaveNow(*from_);
    } else {
      recorder_.RemovePair();
    }
    phase_.Abort();
    if (!Pause(pauses[retries++])) return RunError::Stopped();
  }
}

}  // namespace

bool ContinuesPair(const std::string& installDir, const File& entry, const ResumeRecord& record,
                   const fs::path& data, FolderNames* names) {
  return entry.path == record.listPath && record.Describes(entry) && IsSafeListPath(entry.path) &&
         ResumePaths::For(InstallPath(installDir, entry.path, names)).data == data;
}

int64_t ResumableBytes(const fs::path& target, const File& entry) {
  const ResumePaths pair = ResumePaths::For(target);
  const std::optional<ResumeRecord> record = ReadResumeRecord(pair.record);
  if (!record || !record->Describes(entry)) return 0;
  std::error_code ec;
  const uintmax_t staged = fs::is_regular_file(fs::symlink_status(pair.data, ec)) ? fs::file_size(pair.data, ec) : 0;
  if (ec) return 0;
  return std::min<int64_t>(record->point.written, static_cast<int64_t>(std::min<uintmax_t>(staged, INT64_MAX)));
}

void DropUnusedResumePairs(const std::string& installDir, const std::vector<std::string>& paths,
                           const std::vector<File>& toFetch) {
  FolderNames names;
  for (const std::string& path : paths) {
    if (!IsSafeListPath(path)) continue;
    const ResumePaths pair = ResumePaths::For(InstallPath(installDir, path, &names));
    if (const std::optional<ResumeRecord> record = ReadResumeRecord(pair.record)) {
      // Pairs are named by a digest of the file name: never drop one a fetch of this run
      // continues, whatever name it stands beside.
      const bool continued = std::any_of(toFetch.begin(), toFetch.end(), [&](const File& entry) {
        return ContinuesPair(installDir, entry, *record, pair.data, &names);
      });
      if (continued) continue;
    } else if (std::error_code ec; !fs::exists(fs::symlink_status(pair.data, ec))) {
      continue;  // no pair here (the usual case): nothing to remove
    }
    RemoveResumePair(pair);
  }
}

RunStatus FetchLargeEntry(const RunContext& run, DecodePhase& phase) {
  fs::path target = phase.TargetOf(phase.Cursor());
  if (target.empty()) {
    // Never outside the installation folder, whatever the list says.
    const File& entry = *phase.Current();
    run.display.Notify(WriteFailureNotice(run.display.Text(StatusTextId::FileInUse), ShownPath(entry.path), EACCES,
                                          platform::MbIcon::Error));
    return RunError::TransferFailed(&entry, "").Closing();
  }
  LargeEntryFetch fetch(run, phase, std::move(target));
  return fetch.Run();
}

}  // namespace units
