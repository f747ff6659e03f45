// An arbitrary update list, parsed and handed to verification in an installation with
// a few files. Whatever the list says, verification must leave only entries to fetch,
// closed by exactly one end marker, with their sizes totalled.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "Units/list/UpdateList.h"
#include "Units/verify/Verify.h"
#include "fuzz/support/FuzzEngine.h"

namespace {

void Populate(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "dir");
  for (auto [name, text] : {std::pair{"a.txt", "hello\n"}, std::pair{"dir/b.txt", ""}, std::pair{"c.txt", "x"}}) {
    FILE* f = std::fopen((folder / name).c_str(), "wb");
    if (f == nullptr) abort();
    std::fputs(text, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_engine::Engine& engine = fuzz_engine::Get();
  static bool populated = (Populate(engine.folder), true);
  (void)populated;

  units::FileSet set;
  units::File self;
  // A list the run refuses never reaches verification.
  if (!units::ParseUpdateList(std::string_view(reinterpret_cast<const char*>(data), size), set, self)) return 0;
  std::vector<units::File> files(set.begin(), set.end());
  const size_t listed = files.size();
  const bool quick = size % 2 == 1;
  const int64_t totalBytes =
      units::VerifyFiles(engine.run->Context(), files, quick, units::Timestamp{0x4000000000000000});

  // The sizes are any 64-bit values: the total saturates rather than overflow.
  int64_t total = 0;
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    fuzz_engine::Check(!IsEndMarker(files[i]));
    total = units::SaturatingAdd(total, files[i].size);
  }
  fuzz_engine::Check(files.empty() || IsEndMarker(files.back()));
  fuzz_engine::Check(files.empty() || files.size() - 1 <= listed);
  fuzz_engine::Check(totalBytes == total);
  return 0;
}
