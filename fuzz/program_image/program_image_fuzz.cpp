// The program image readers (ELF and PE32+) and the resource archive around a signed
// program's certificate table, on arbitrary bytes: no read outside the input, every
// range the reader hands out lies inside it, and an archive found before a certificate
// table lies before that table.
#include <cstdint>
#include <cstdlib>

#include "platform/format/ProgramImage.h"
#include "platform/format/ProgramMark.h"
#include "platform/format/Resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::optional<platform::ProgramImage> image = platform::ReadProgramImage(bytes);
  if (image) {
    if (image->sectionNames.empty()) std::abort();
    const bool pe = image->format == platform::ProgramImage::Format::Pe32Plus;
    for (const std::string& name : image->sectionNames) {
      if (pe && name.size() > 8) std::abort();
    }
    if (image->certificateTable) {
      if (!pe || image->certificateTable->size == 0 || image->certificateTable->End() > size) std::abort();
    }
    (void)platform::ExpectsAppendedResources(*image);
  }
  const platform::ResourceArchive archive = platform::ResourceArchive::FromBytes(bytes);
  if (archive.ProgramSize() > size) std::abort();
  if (archive.GetState() == platform::ResourceArchive::State::Valid && image && image->certificateTable &&
      image->certificateTable->End() == size && archive.ProgramSize() > image->certificateTable->offset) {
    std::abort();
  }
  return 0;
}
