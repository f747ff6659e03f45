// Feeds arbitrary bytes to the update list parser. Boxes are answered at once; the
// parser's own errors (malformed digests and timestamps) are expected outcomes. Anything
// else escaping, a crash, or a result that breaks the parser's promises is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Units/list/UpdateList.h"
#include "platform/Desktop.h"
#include "Units/list/ListPath.h"
#include "platform/Text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::SilentDesktop desktop;
  platform::InstallDesktop(&desktop);

  units::FileSet files;
  units::File selfEntry;
  const units::RunStatus read =
      units::ParseUpdateList(std::string_view(reinterpret_cast<const char*>(data), size), files, selfEntry);
  if (!read) {
    Check(files.empty());
    return 0;
  }
  // Every accepted path stays inside the installation folder, and no two entries name
  // the same path in different letter case.
  Check(units::IsSafeListPath(selfEntry.path));
  const units::File* previous = nullptr;
  for (const units::File& entry : files) {
    Check(units::IsSafeListPath(entry.path));
    Check(entry.mode >= -1 && entry.mode <= 07777);
    if (previous != nullptr) Check(platform::CompareIgnoreCase(previous->path, entry.path) != 0);
    previous = &entry;
  }
  return 0;
}
