// The update list's transfer: files.xml into memory, with its progress shown on both
// bars, bounded in size, and only from a reply that says it succeeded (2xx).
#pragma once

#include <cstdint>
#include <string>

#include "Units/RunContext.h"

namespace units {

class Transfer;

// Downloads settings.address + "files.xml" into `list`. False after a failure that has
// been reported (a box, then the status "Could not update files"): a failed transfer
// (a certificate the system does not trust and a redirect against the rules are named),
// a list larger than settings.listLimit, or a reply whose HTTP status is outside 2xx.
bool DownloadList(const RunContext& run, Transfer& transfer, std::string& list);

enum class SignatureDownload {
  Received,  // `signature` holds the reply, cut one byte past kMaxSignatureFileSize
  Missing,   // the server answered with a status outside 2xx (`httpStatus`)
  Failed,    // the transfer failed; reported as for the list
};

// Downloads settings.address + "files.xml.minisig" into `signature`, without progress.
SignatureDownload DownloadSignature(const RunContext& run, Transfer& transfer, std::string& signature,
                                    long& httpStatus);

}  // namespace units
