#include "Units/trust/ListSignature.h"

#include <ctime>

#include "Units/fetch/ListDownload.h"
#include "Units/run/Messages.h"
#include "Units/trust/SignedTime.h"

namespace units {
namespace {

constexpr char kNothingChanged[] = " Nothing was changed.";

RunError Refuse(const std::string& caption, const std::string& text) {
  return RunError::Box(Notice{text + kNothingChanged, caption, platform::MbIcon::Error});
}

std::string UtcText(uint64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[64];
  if (gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

}  // namespace

RunResult<uint64_t> CheckListSignature(const RunContext& run, Transfer& transfer, const PublicKey& key,
                                       std::string_view list, const std::string& stateCachePath) {
  const SignatureReply reply = TRY(DownloadSignature(run, transfer));
  if (reply.Missing()) {
    return Refuse(kSignatureFailedCaption, "The server sent no signature for files.xml (files.xml.minisig: HTTP status " +
                                               std::to_string(reply.httpStatus) + ").");
  }
  platform::Result<Signature> signature = ParseSignature(reply.text);
  if (!signature) {
    return Refuse(kSignatureFailedCaption, "files.xml.minisig is no valid signature: " + signature.error().Message() + ".");
  }
  switch (VerifySignature(key, *signature, list)) {
    case SignatureCheck::OtherKey:
      return Refuse(kSignatureFailedCaption,
                    "files.xml is signed with another key (key ID " + KeyIdText(signature->keyId) +
                        "); this launcher trusts only key ID " + KeyIdText(key.id) + ".");
    case SignatureCheck::Forged:
      return Refuse(kSignatureFailedCaption,
                    "files.xml does not match its signature: the list or its signed comment was changed after "
                    "signing.");
    case SignatureCheck::Valid:
      break;
  }
  const std::optional<uint64_t> signedAt = TrustedTime(signature->trustedComment);
  if (!signedAt) return Refuse(kSignatureFailedCaption, "The signature of files.xml carries no signing time.");

  const std::string recordPath = SignedTimePath(stateCachePath);
  platform::Result<uint64_t> accepted = ReadSignedTime(recordPath);
  if (!accepted) return Refuse(kSignatureFailedCaption, accepted.error().Message() + ".");
  if (*signedAt < *accepted) {
    return Refuse(kOlderListCaption,
                  "The server sent an update list signed at " + UtcText(*signedAt) +
                      ", older than the one this installation has already accepted (signed at " + UtcText(*accepted) +
                      ").");
  }
  return *signedAt;
}

RunStatus RecordSignedTime(uint64_t signedAt, const std::string& stateCachePath) {
  const std::string recordPath = SignedTimePath(stateCachePath);
  platform::Result<uint64_t> accepted = ReadSignedTime(recordPath);
  if (accepted && *accepted >= signedAt) return {};
  platform::Status written = WriteSignedTime(recordPath, signedAt);
  if (written) return {};
  return Refuse(kSignatureFailedCaption, "cannot record the list's signing time: " + written.error().Message() + ".");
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
