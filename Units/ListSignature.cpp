#include "Units/ListSignature.h"

#include <ctime>

#include "Units/ListDownload.h"
#include "Units/RunDisplay.h"
#include "Units/SignedTime.h"
#include "platform/Desktop.h"

namespace units {
namespace {

constexpr char kNothingChanged[] = " Nothing was changed.";

std::nullopt_t Refuse(const RunContext& run, const std::string& caption, const std::string& text) {
  platform::MessageBox(text + kNothingChanged, caption, platform::MbIcon::Error);
  run.display.ShowStatus(StatusTextId::CouldNotUpdate);
  return std::nullopt;
}

// Gives 0 as "1970-01-01 00:00:00 UTC"; a time the calendar conversion cannot express comes out as
// the bare number of seconds.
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

std::optional<uint64_t> CheckListSignature(const RunContext& run, Transfer& transfer, const PublicKey& key,
                                           std::string_view list, const std::string& stateCachePath) {
  std::string text;
  long status = 0;
  switch (DownloadSignature(run, transfer, text, status)) {
    case SignatureDownload::Failed:
      return std::nullopt;
    case SignatureDownload::Missing:
      return Refuse(run, kSignatureFailedCaption,
                    "The server sent no signature for files.xml (files.xml.minisig: HTTP status " +
                        std::to_string(status) + ").");
    case SignatureDownload::Received:
      break;
  }
  platform::Result<Signature> signature = ParseSignature(text);
  if (!signature) {
    return Refuse(run, kSignatureFailedCaption, "files.xml.minisig is no valid signature: " + signature.error().Message() + ".");
  }
  switch (VerifySignature(key, *signature, list)) {
    case SignatureCheck::OtherKey:
      return Refuse(run, kSignatureFailedCaption,
                    "files.xml is signed with another key (key ID " + KeyIdText(signature->keyId) +
                        "); this launcher trusts only key ID " + KeyIdText(key.id) + ".");
    case SignatureCheck::Forged:
      return Refuse(run, kSignatureFailedCaption,
                    "files.xml does not match its signature: the list or its signed comment was changed after "
                    "signing.");
    case SignatureCheck::Valid:
      break;
  }
  const std::optional<uint64_t> signedAt = TrustedTime(signature->trustedComment);
  if (!signedAt) return Refuse(run, kSignatureFailedCaption, "The signature of files.xml carries no signing time.");

  const std::string recordPath = SignedTimePath(stateCachePath);
  platform::Result<uint64_t> accepted = ReadSignedTime(recordPath);
  if (!accepted) return Refuse(run, kSignatureFailedCaption, accepted.error().Message() + ".");
  if (*signedAt < *accepted) {
    return Refuse(run, kOlderListCaption,
                  "The server sent an update list signed at " + UtcText(*signedAt) +
                      ", older than the one this installation has already accepted (signed at " + UtcText(*accepted) +
                      ").");
  }
  return signedAt;
}

bool RecordSignedTime(const RunContext& run, uint64_t signedAt, const std::string& stateCachePath) {
  const std::string recordPath = SignedTimePath(stateCachePath);
  platform::Result<uint64_t> accepted = ReadSignedTime(recordPath);
  if (accepted && *accepted >= signedAt) return true;
  platform::Status written = WriteSignedTime(recordPath, signedAt);
  if (written) return true;
  Refuse(run, kSignatureFailedCaption, "cannot record the list's signing time: " + written.error().Message() + ".");
  return false;
}

bool EveryEntryHasSha256(const FileSet& files, const File& selfEntry) {
  const File* missing = nullptr;
  if (!selfEntry.path.empty() && !selfEntry.sha256) missing = &selfEntry;
  for (auto it = files.begin(); missing == nullptr && it != files.end(); ++it) {
    if (!it->sha256) missing = &*it;
  }
  if (missing == nullptr) return true;
  platform::MessageBox("The signed list names \"" + ToUtf8(missing->path) + "\" without its sha256.",
                       "Error in XML file!", platform::MbIcon::Error);
  return false;
}

}  // namespace units
