#include "Units/trust/ListSignature.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "Units/fetch/ListDownload.h"
#include "Units/list/ListPath.h"
#include "Units/run/DownloadSettings.h"
#include "Units/run/Messages.h"
#include "Units/run/RunDisplay.h"
#include "platform/Clock.h"
#include "Units/trust/Channel.h"
#include "Units/trust/SignedTime.h"
#include "platform/Thread.h"

namespace units {
namespace {

constexpr char kNothingChanged[] = " Nothing was changed.";

RunError Refuse(const std::string& caption, const std::string& text) {
  return RunError::Box(Notice{text + kNothingChanged, caption, platform::MbIcon::Error});
}

std::string UtcText(uint64_t seconds) {
  const std::optional<std::tm> parts = platform::UtcCalendarTime(static_cast<int64_t>(seconds));
  char text[64];
  if (!parts || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &*parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

// The record's path as a player reads it: its name holds a backslash here, so that no
// list path can take it; shown with "/", as every path of the installation is.
std::string ShownRecordPath(const std::string& path) { return SlashedPath(path); }

// The list, then its signature.
struct FetchedPair {
  std::string list;
  SignatureReply signature;
};

RunResult<FetchedPair> FetchPair(const RunContext& run, Transfer& transfer) {
  FetchedPair pair;
  pair.list = TRY(DownloadList(run, transfer));
  pair.signature = TRY(DownloadSignature(run, transfer));
  return pair;
}

// What a signature reply says of a list: the signature when it signs the list with the
// key, otherwise the refusal the list earns.
struct Verdict {
  std::optional<Signature> valid;
  std::optional<RunError> refusal;
  bool notMatching = false;  // a signature by the key, of other bytes: perhaps of the next list
};

Verdict Judge(const SignatureReply& reply, const PublicKey& key, std::string_view list) {
  Verdict verdict;
  if (reply.Missing()) {
    verdict.refusal = Refuse(kSignatureFailedCaption, "The server sent no signature for files.xml (files.xml.minisig: "
                                                      "HTTP status " + std::to_string(reply.httpStatus) + ").");
    return verdict;
  }
  platform::Result<Signature> signature = ParseSignature(reply.text);
  if (!signature) {
    verdict.refusal = Refuse(kSignatureFailedCaption,
                             "files.xml.minisig is no valid signature: " + signature.error().Message() + ".");
    return verdict;
  }
  switch (VerifySignature(key, *signature, list)) {
    case SignatureCheck::OtherKey:
      verdict.refusal = Refuse(kSignatureFailedCaption, "files.xml is signed with another key (key ID " +
                                                            KeyIdText(signature->keyId) +
                                                            "); this launcher trusts only key ID " + KeyIdText(key.id) + ".");
      break;
    case SignatureCheck::Forged:
      verdict.refusal = Refuse(kSignatureFailedCaption,
                               "files.xml does not match its signature: the list or its signed comment was changed "
                               "after signing.");
      verdict.notMatching = true;
      break;
    case SignatureCheck::Valid:
      verdict.valid = std::move(*signature);
      break;
  }
  return verdict;
}

// Waits, asking for the stop request now and then; false when it came.
bool Pause(const RunContext& run, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (run.worker.Terminated()) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
  return !run.worker.Terminated();
}

// The list and the signature that signs it. publish puts the signature in place first and
// the list right after it, and a launcher fetches the list first: one that starts between
// the two renames, or whose two transfers straddle them, holds a pair that does not
// match. A moment later the list is fetched again between two fetches of the signature:
// with publishes following each other, the one signature that was in place before the
// list, or the one after it, is that list's, unless two publishes came within those
// three transfers. The newest signature that signs the list is taken (the first one
// fetched too: it may be the one of the list fetched since).
RunResult<std::pair<std::string, Signature>> FetchSignedPair(const RunContext& run, Transfer& transfer,
                                                             const PublicKey& key) {
  FetchedPair first = TRY(FetchPair(run, transfer));
  Verdict verdict = Judge(first.signature, key, first.list);
  if (verdict.valid) return std::pair{std::move(first.list), std::move(*verdict.valid)};
  if (!verdict.notMatching) return std::move(*verdict.refusal);

  if (!Pause(run, run.settings.listRetryPause)) return RunError::Stopped();
  const SignatureReply before = TRY(DownloadSignature(run, transfer));
  std::string list = TRY(DownloadList(run, transfer));
  const SignatureReply after = TRY(DownloadSignature(run, transfer));
  Verdict last = Judge(after, key, list);
  if (last.valid) return std::pair{std::move(list), std::move(*last.valid)};
  for (const SignatureReply* earlier : {&before, static_cast<const SignatureReply*>(&first.signature)}) {
    Verdict again = Judge(*earlier, key, list);
    if (again.valid) return std::pair{std::move(list), std::move(*again.valid)};
  }
  return std::move(*last.refusal);
}

// The list must be of the launcher's channel. A list whose signature names none comes
// from a publish that knew no channels (or from minisign's own comment): a launcher
// with a stamped channel refuses it, one without takes it as it did before channels.
RunStatus CheckChannel(const DownloadSettings& settings, const Signature& signature) {
  platform::Result<std::optional<std::string>> named = TrustedChannel(signature.trustedComment);
  if (!named) return Refuse(kSignatureFailedCaption, "The signature of files.xml is damaged: " + named.error().Message() + ".");
  const std::string own = LauncherChannel(settings.channel, settings.address);
  if (!*named) {
    if (settings.channel.empty()) return {};
    return Refuse(kSignatureFailedCaption,
                  "The signature of files.xml names no channel (it was signed by an older publish, or by minisign "
                  "with its own comment); this launcher takes only lists signed for channel \"" + own +
                      "\" (publish --sign KEY --channel " + own + ").");
  }
  if (own.empty() || **named == own) return {};
  const std::string whose = settings.channel.empty() ? " (the last folder name of its address; stampwright --channel "
                                                       "stamps another)"
                                                     : "";
  return Refuse(kSignatureFailedCaption, "files.xml is signed for channel \"" + **named +
                                             "\"; this launcher takes only lists of channel \"" + own + "\"" + whose + ".");
}

// The signed time may not be older than the newest one this installation has accepted,
// nor than the earliest one the launcher was stamped with.
RunResult<uint64_t> CheckSigningTime(const RunContext& run, const Signature& signature,
                                     const std::string& stateCachePath) {
  const std::optional<uint64_t> signedAt = TrustedTime(signature.trustedComment);
  if (!signedAt) return Refuse(kSignatureFailedCaption, "The signature of files.xml carries no signing time.");

  const uint64_t stamped = run.settings.signedAfter;
  const std::string recordPath = SignedTimePath(stateCachePath);
  platform::Result<SignedTimeRecord> record = ReadSignedTime(recordPath);
  if (!record) {
    return RunError::Box(FileErrorNotice(platform::Error{ShownRecordPath(recordPath), record.error().errnum},
                                         "This installation's record of accepted update lists cannot be read, so no "
                                         "list can be checked against it." + std::string(kNothingChanged)));
  }
  if (!record->damage.empty()) {
    // Kept, it would refuse every list for good, a full check's too; the stamped floor
    // still holds, and the next list accepted replaces the record.
    const std::string since = stamped != 0 ? "lists signed at or after " + UtcText(stamped) +
                                                 " (the earliest time stamped into this launcher) are accepted"
                                           : "every list signed with the publisher's key is accepted";
    run.display.Notify(Notice{ShownRecordPath(recordPath) +
                                  ", the record of the newest update list this installation accepted, is damaged (" +
                                  record->damage + "). It is taken as absent, so " + since +
                                  "; the next list accepted is recorded anew.",
                              kDamagedRecordCaption, platform::MbIcon::Warning});
  }
  if (*signedAt < stamped && stamped > record->seconds) {
    return Refuse(kOlderListCaption, "The server sent an update list signed at " + UtcText(*signedAt) +
                                         ", before the earliest signing time this launcher accepts (" +
                                         UtcText(stamped) + ", stamped into it).");
  }
  if (*signedAt < record->seconds) {
    return Refuse(kOlderListCaption,
                  "The server sent an update list signed at " + UtcText(*signedAt) +
                      ", older than the one this installation has already accepted (signed at " +
                      UtcText(record->seconds) + ").");
  }
  return *signedAt;
}

}  // namespace

RunResult<TrustedList> DownloadTrustedList(const RunContext& run, Transfer& transfer,
                                           const std::string& stateCachePath) {
  const DownloadSettings& settings = run.settings;
  if (!settings.publicKey) return TrustedList{TRY(DownloadList(run, transfer)), std::nullopt};
  auto [list, signature] = TRY(FetchSignedPair(run, transfer, *settings.publicKey));
  TRY(CheckChannel(settings, signature));
  const uint64_t signedAt = TRY(CheckSigningTime(run, signature, stateCachePath));
  return TrustedList{std::move(list), signedAt};
}

RunStatus RecordSignedTime(const RunContext& run, uint64_t signedAt, const std::string& stateCachePath) {
  const std::string recordPath = SignedTimePath(stateCachePath);
  platform::Result<SignedTimeRecord> record = ReadSignedTime(recordPath);
  if (record && record->damage.empty() && record->seconds >= signedAt) return {};
  platform::Status written = WriteSignedTime(recordPath, signedAt);
  if (written) return {};
  // A write like any other: a full disk or a read-only folder says so.
  return RunError::Box(WriteFailureNotice(run.display.Text(StatusTextId::FileInUse), ShownRecordPath(written.error().context),
                                          written.error().errnum, platform::MbIcon::Error,
                                          "The list's signing time could not be recorded, so the list was not used." +
                                              std::string(kNothingChanged)));
}

RunStatus EveryEntryHasSha256(const FileSet& files, const File& selfEntry) {
  const File* missing = nullptr;
  if (!selfEntry.path.empty() && !selfEntry.sha256) missing = &selfEntry;
  for (auto it = files.begin(); missing == nullptr && it != files.end(); ++it) {
    if (!it->sha256) missing = &*it;
  }
  if (missing == nullptr) return {};
  return RunError::BoxOnly(Notice{"The signed list names \"" + missing->path + "\" without its sha256.",
                                  messages::kListError, platform::MbIcon::Error});
}

}  // namespace units
