#include "Units/trust/ListSignature.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <system_error>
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

// The list and its signature as the server answered.
struct FetchedPair {
  ListReply list;
  SignatureReply signature;
};

// Asks for the list and its signature at once, the signature on a connection of its own,
// so that neither waits for the other's round trip; each conditional on what is kept
// when that is not empty. A failed list fails first, as it would have come first.
RunResult<FetchedPair> FetchPair(const RunContext& run, Transfer& transfer, const Validators& keptList = {},
                                 const Validators& keptSignature = {}) {
  FetchedPair pair;
  std::unique_ptr<Transfer> second =
      Transfer::Create(run.settings.limits, [&worker = run.worker] { return worker.Terminated(); });
  std::future<RunResult<SignatureReply>> signature;
  if (second) {
    try {
      signature = std::async(std::launch::async, [&] { return DownloadSignature(run, *second, keptSignature); });
    } catch (const std::system_error&) {
      // No thread to be had: one after the other on the one connection.
    }
  }
  RunResult<ListReply> list = DownloadListIfChanged(run, transfer, keptList);
  RunResult<SignatureReply> signed_ =
      signature.valid() ? signature.get() : DownloadSignature(run, transfer, keptSignature);
  pair.list = TRY(std::move(list));
  pair.signature = TRY(std::move(signed_));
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

// A list with the signature that signs it, as the server sent both.
struct SignedPair {
  ListReply list;
  SignatureReply reply;
  Signature signature;
};

// The list and the signature that signs it, from the pair `first` fetched. publish puts
// the signature in place first and the list right after it, and a launcher fetches the
// two at once: one that starts between the two renames, or whose two transfers straddle
// them, holds a pair that does not match. A moment later the list is fetched again
// between two fetches of the signature: with publishes following each other, the one
// signature that was in place before the list, or the one after it, is that list's,
// unless two publishes came within those three transfers. The newest signature that
// signs the list is taken (the first one fetched too: it may be the one of the list
// fetched since).
RunResult<SignedPair> FetchSignedPair(const RunContext& run, Transfer& transfer, const PublicKey& key,
                                      FetchedPair first) {
  Verdict verdict = Judge(first.signature, key, first.list.text);
  if (verdict.valid) return SignedPair{std::move(first.list), std::move(first.signature), std::move(*verdict.valid)};
  if (!verdict.notMatching) return std::move(*verdict.refusal);

  if (!Pause(run, run.settings.listRetryPause)) return RunError::Stopped();
  SignatureReply before = TRY(DownloadSignature(run, transfer));
  ListReply list = TRY(DownloadListIfChanged(run, transfer, {}));
  SignatureReply after = TRY(DownloadSignature(run, transfer));
  Verdict last = Judge(after, key, list.text);
  if (last.valid) return SignedPair{std::move(list), std::move(after), std::move(*last.valid)};
  for (SignatureReply* earlier : {&before, &first.signature}) {
    Verdict again = Judge(*earlier, key, list.text);
    if (again.valid) return SignedPair{std::move(list), std::move(*earlier), std::move(*again.valid)};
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

// What the next run keeps of a list accepted: nothing when the server said nothing to ask
// with next time, or when that is what is kept already.
std::optional<KeptList> ToKeep(const RunContext& run, const KeptReply& list, const std::optional<KeptReply>& signature,
                               const KeptList* kept) {
  if (list.validators.Empty()) return std::nullopt;
  auto same = [](const KeptReply& a, const KeptReply& b) { return a.validators == b.validators && a.bytes == b.bytes; };
  if (kept != nullptr && same(kept->list, list) && kept->signature.has_value() == signature.has_value() &&
      (!signature || same(*kept->signature, *signature))) {
    return std::nullopt;
  }
  return KeptList{run.settings.address, list, signature};
}

RunResult<TrustedList> UnsignedList(const RunContext& run, Transfer& transfer, const KeptList* kept) {
  ListReply reply = TRY(DownloadListIfChanged(run, transfer, kept != nullptr ? kept->list.validators : Validators{}));
  if (reply.notModified) return TrustedList{kept->list.bytes, std::nullopt, true, std::nullopt};
  std::optional<KeptList> toKeep = ToKeep(run, KeptReply{reply.text, reply.validators}, std::nullopt, kept);
  return TrustedList{std::move(reply.text), std::nullopt, false, std::move(toKeep)};
}

// The checks of a signed list past its signature; the signing time when it passes.
RunResult<uint64_t> ChannelAndTime(const RunContext& run, const Signature& signature,
                                   const std::string& stateCachePath) {
  TRY(CheckChannel(run.settings, signature));
  return CheckSigningTime(run, signature, stateCachePath);
}

// A pair fetched unconditionally, checked.
RunResult<TrustedList> CheckedPair(const RunContext& run, Transfer& transfer, FetchedPair first,
                                   const std::string& stateCachePath, const KeptList* kept) {
  SignedPair pair = TRY(FetchSignedPair(run, transfer, *run.settings.publicKey, std::move(first)));
  const uint64_t signedAt = TRY(ChannelAndTime(run, pair.signature, stateCachePath));
  std::optional<KeptList> toKeep = ToKeep(run, KeptReply{pair.list.text, pair.list.validators},
                                          KeptReply{pair.reply.text, pair.reply.validators}, kept);
  return TrustedList{std::move(pair.list.text), signedAt, false, std::move(toKeep)};
}

// The signed pair asked for conditionally. What the server said is unchanged comes from
// the keep; the pair must then pass every check as it is, or nothing is returned and the
// caller fetches both again, unconditionally.
RunResult<std::optional<TrustedList>> SignedFromKept(const RunContext& run, Transfer& transfer,
                                                     const std::string& stateCachePath, const KeptList& kept) {
  FetchedPair pair = TRY(FetchPair(run, transfer, kept.list.validators, kept.signature->validators));
  const bool listKept = pair.list.notModified, signatureKept = pair.signature.notModified;
  if (!listKept && !signatureKept) {
    return std::optional<TrustedList>(TRY(CheckedPair(run, transfer, std::move(pair), stateCachePath, &kept)));
  }
  const KeptReply list = listKept ? kept.list : KeptReply{std::move(pair.list.text), pair.list.validators};
  const KeptReply signature =
      signatureKept ? *kept.signature : KeptReply{std::move(pair.signature.text), pair.signature.validators};
  SignatureReply reply;
  reply.text = signature.bytes;
  Verdict verdict = Judge(reply, *run.settings.publicKey, list.bytes);
  if (!verdict.valid) return std::optional<TrustedList>();
  RunResult<uint64_t> signedAt = ChannelAndTime(run, *verdict.valid, stateCachePath);
  if (!signedAt) return std::optional<TrustedList>();
  std::optional<KeptList> toKeep = ToKeep(run, list, signature, &kept);
  return std::optional<TrustedList>(TrustedList{list.bytes, *signedAt, listKept, std::move(toKeep)});
}

}  // namespace

RunResult<TrustedList> DownloadTrustedList(const RunContext& run, Transfer& transfer,
                                           const std::string& stateCachePath, bool useKept) {
  const DownloadSettings& settings = run.settings;
  std::optional<KeptList> kept;
  if (useKept) kept = ReadKeptList(KeptListPath(stateCachePath), settings.address, settings.listLimit);
  if (!settings.publicKey) return UnsignedList(run, transfer, kept ? &*kept : nullptr);
  // A signed list is asked for conditionally only together with the signature kept with it.
  if (kept && kept->signature) {
    std::optional<TrustedList> answered = TRY(SignedFromKept(run, transfer, stateCachePath, *kept));
    if (answered) return std::move(*answered);
  }
  FetchedPair first = TRY(FetchPair(run, transfer));
  return CheckedPair(run, transfer, std::move(first), stateCachePath, kept ? &*kept : nullptr);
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
