// The update list's transfer: files.xml into memory, with its progress shown on both
// bars, bounded in size, and only from a reply that says it succeeded (2xx).
#pragma once

#include <cstdint>
#include <string>

#include "Units/run/RunContext.h"
#include "Units/run/RunError.h"
#include "Units/fetch/Transfer.h"

namespace units {

// Downloads settings.address + "files.xml", compressed if the server likes: the size
// bound, the time bounds and the bars count the decoded bytes, so a small compressed
// reply that decodes huge stops at the bound. Fails with a box and the status "Could not
// update files" (RunError::Box): a failed transfer (a certificate the system does not
// trust, a redirect against the rules and where it led, a list that took longer than
// limits.listTimeLimit or came slower than limits.listMinimumRate are named), a list
// larger than settings.listLimit, or a reply whose HTTP status is outside 2xx.
RunResult<std::string> DownloadList(const RunContext& run, Transfer& transfer);

// The list as a request that may have been conditional brought it.
struct ListReply {
  std::string text;
  Validators validators;     // what the server said of `text`, to ask with next time
  bool notModified = false;  // a 304: the list `kept` describes stands; `text` is empty
};

// DownloadList, asking for the list only if it differs from the one `kept` describes
// (unconditionally when `kept` is empty). A 304 to a conditional request is
// notModified; to an unconditional one it fails like any status outside 2xx.
RunResult<ListReply> DownloadListIfChanged(const RunContext& run, Transfer& transfer, const Validators& kept);

// What the server answered for the list's signature.
struct SignatureReply {
  std::string text;     // the reply, cut one byte past kMaxSignatureFileSize
  long httpStatus = 0;  // outside 2xx: the server has no signature
  Validators validators;     // what the server said of `text`
  bool notModified = false;  // a 304 to a conditional request: the kept signature stands
  bool Missing() const { return httpStatus != 0 && !notModified && (httpStatus < 200 || httpStatus > 299); }
};

// Downloads settings.address + "files.xml.minisig", without progress, within
// limits.signatureTimeLimit; only if it differs from the one `kept` describes when that
// is not empty. A failed transfer fails as for the list; a reply larger than
// kMaxSignatureFileSize is stopped at its first byte past it and handed on as it is.
RunResult<SignatureReply> DownloadSignature(const RunContext& run, Transfer& transfer, const Validators& kept = {});

}  // namespace units
