// The image pack reader on arbitrary payloads. The harness seals each input with its
// correct digest so the directory walk and the image lookups are reached; neither may
// read outside the payload, and every failure must surface as an exception.
#include <QImageReader>

#include <cstdint>
#include <cstdlib>

#include "controls/PngPack.h"
#include "platform/format/ImagePack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    QImageReader::setAllocationLimit(16);  // MiB; keeps huge declared sizes cheap
    return true;
  }();
  (void)limited;

  const std::vector<uint8_t> resource = platform::imagepack::SealPack(std::span<const uint8_t>(data, size));
  controls::TPngPack pack;
  if (!pack.LoadBytes(resource).ok()) std::abort();  // sealed just now: the digest matches
  // The walk never yields more records than fit in the payload.
  if (pack.entries().size() > size / 12) std::abort();
  for (const controls::TEntry& entry : pack.entries()) {
    controls::TPngImage image;
    try {
      pack.GetImage(entry.id, image);
    } catch (const platform::Exception&) {
    }
  }
  return 0;
}
