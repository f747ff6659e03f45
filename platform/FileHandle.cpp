// The parts of FileHandle that every system shares; posix/ and win32/ hold the rest.
#include "platform/FileHandle.h"

#include <fcntl.h>

#include <cerrno>

namespace platform {
namespace {

Error ErrnoErrorFor(std::string context, int errnum) { return Error{std::move(context), errnum}; }

}  // namespace

Result<std::string> FileHandle::ReadAll(size_t limit) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const size_t n = TRY(Read(buffer, sizeof buffer));
    if (n == 0) return out;
    // out never grows past limit, so the subtraction cannot wrap. With a limit of 100 and 90 bytes
    // held, a read of 10 is kept and one of 11 fails.
    if (n > limit - out.size()) {
      return Error{"larger than limit (" + std::to_string(limit) + " bytes)", EFBIG};
    }
    out.append(buffer, n);
  }
}

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  FileHandle file = TRY(FileHandle::Open(path, O_RDONLY));
  auto content = file.ReadAll(limit);
  if (!content) {
    // ReadAll knows no path, so it is put in front here: "NAME is larger than limit (100 bytes)".
    if (content.error().errnum == EFBIG) return Error{path + " is " + content.error().context, EFBIG};
    return ErrnoErrorFor("cannot read " + path, content.error().errnum);
  }
  return content;
}

}  // namespace platform
