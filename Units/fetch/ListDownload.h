// The update list's transfer: files.xml into memory, with its progress shown on both
// bars, bounded in size, and only from a reply that says it succeeded (2xx).
#pragma once

#include <cstdint>
#include <string>

#include "Units/run/RunContext.h"
#include "Units/run/RunError.h"

namespace units {

class Transfer;

// Downloads settings.address + "files.xml". Fails with a box and the status "Could not
// update files" (RunError::Box): a failed transfer (a certificate the system does not
// trust, a redirect against the rules and where it led, a list that took longer than
// limits.listTimeLimit or came slower than limits.listMinimumRate are named), a list
// larger than settings.listLimit, or a reply whose HTTP status is outside 2xx.
RunResult<std::string> DownloadList(const RunContext& run, Transfer& transfer);

// What the server answered for the list's signature.
struct SignatureReply {
  std::string text;     // the reply, cut one byte past kMaxSignatureFileSize
  long httpStatus = 0;  // outside 2xx: the server has no signature
  bool Missing() const { return httpStatus != 0 && (httpStatus < 200 || httpStatus > 299); }
};

// Downloads settings.address + "files.xml.minisig", without progress, within
// limits.signatureTimeLimit. A failed transfer fails as for the list; a reply larger than
// kMaxSignatureFileSize is stopped at its first byte past it and handed on as it is.
RunResult<SignatureReply> DownloadSignature(const RunContext& run, Transfer& transfer);

}  // namespace units
