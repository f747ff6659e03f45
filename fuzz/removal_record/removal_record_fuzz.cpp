// Feeds arbitrary bytes to the removal record parser. A record it accepts names only
// paths inside the installation folder, each naming something; anything else is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Units/list/ListPath.h"
#include "Units/list/Removals.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckPath(const std::string& path) {
  Check(!path.empty());
  Check(path.back() != '\\' && path.back() != '/');
  Check(units::IsSafeListPath(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Result<units::RemovalRecord> record =
      units::ParseRemovalRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  for (const units::RemovedFile& file : record->files) CheckPath(file.path);
  for (const std::string& folder : record->folders) CheckPath(folder);
  return 0;
}
