// The resource archive reader and the image pack reader on arbitrary bytes: no read
// outside the input, a valid archive's resources all load with their recorded sizes and
// survive a rewrite, a damaged or absent one holds nothing.
#include <cstdint>
#include <cstdlib>

#include "platform/format/Resources.h"
#include "platform/format/ImagePack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::ResourceArchive;
  const std::span<const uint8_t> bytes(data, size);
  ResourceArchive archive = ResourceArchive::FromBytes(bytes);
  if (archive.ProgramSize() > size) std::abort();
  if (archive.GetState() != ResourceArchive::State::Valid) {
    if (!archive.Entries().empty() || archive.ProgramSize() != size) std::abort();
  } else {
    auto all = archive.LoadAll();
    if (!all || all->size() != archive.Entries().size()) std::abort();
    for (size_t i = 0; i < all->size(); ++i) {
      if ((*all)[i].data.size() != archive.Entries()[i].size) std::abort();
    }
    // Written out again, the same resources read back.
    ResourceArchive again = ResourceArchive::FromBytes(platform::BuildResourceArchive(*all));
    auto reread = again.LoadAll();
    if (again.GetState() != ResourceArchive::State::Valid || !reread || reread->size() != all->size()) std::abort();
    for (size_t i = 0; i < all->size(); ++i) {
      if ((*reread)[i].data != (*all)[i].data || !(*reread)[i].name.Matches((*all)[i].name)) std::abort();
    }
  }

  auto pictures = platform::imagepack::ListPack(bytes);
  if (pictures) {
    for (const platform::imagepack::ListedPicture& p : *pictures) {
      if (p.record.offset < 0 || static_cast<uint64_t>(p.record.offset) + p.bytes > size) std::abort();
    }
  }
  return 0;
}
