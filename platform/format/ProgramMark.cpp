/*
 * Tells whether a program has the section whose name marks it as expecting appended resources. The
 * path form parses the file's headers with ReadProgramImage and passes the image to the other
 * form; a file that is missing, unreadable or not a recognised program gives false.
 */
#include "platform/format/ProgramMark.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/Paths.h"

namespace platform {

bool ExpectsAppendedResources(const ProgramImage& image) {
  const char* mark = image.format == ProgramImage::Format::Pe32Plus ? ResourcesExpectedPeSection
                                                                     : ResourcesExpectedElfSection;
  return std::find(image.sectionNames.begin(), image.sectionNames.end(), mark) != image.sectionNames.end();
}

bool ExpectsAppendedResources(const std::filesystem::path& program) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return false;
  const uint64_t size = std::filesystem::file_size(program, ec);
  if (ec) return false;
  auto file = FileHandle::Open(PathToUtf8(program), O_RDONLY);
  if (!file) return false;
  const std::optional<ProgramImage> image =
      ReadProgramImage(size, [&file](uint64_t offset, std::span<uint8_t> out) {
        size_t done = 0;
        // ReadAt may return less than was asked, so reading resumes at offset + done until out is
        // full. A count of 0 means the file ended early; without that test the loop would not end.
        while (done < out.size()) {
          const Result<size_t> n = file->ReadAt(out.data() + done, out.size() - done, offset + done);
          if (!n || *n == 0) return false;
          done += *n;
        }
        return true;
      });
  return image && ExpectsAppendedResources(*image);
}

}  // namespace platform
