// Being written; see the header for the contract.
#include "Units/DecodeSink.h"
#include "Units/DownloaderThread.h"
namespace units {
struct DecodeState {};
void DecodeStateDeleter::operator()(DecodeState* state) const { delete state; }
}  // namespace units
