// Feeds arbitrary answers to the reading of a range request's reply: the first line is
// the Content-Type, the second the Content-Range, the rest the body; the ranges asked
// are fixed. An answer it accepts must give each range exactly its length, taken from
// the body; anything else (a crash, a read outside the body) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Units/fetch/RangeFetch.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string_view Line(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view contentType = Line(input);
  const std::string_view contentRange = Line(input);
  const std::vector<units::ByteSpan> asked = {{10, 20}, {500, 600}, {990, 1000}};
  auto found = units::SpansFromAnswer(contentType, contentRange, input, asked, 1000);
  if (!found) return 0;
  Check(found->size() == asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string& bytes = (*found)[i];
    Check(bytes.size() == asked[i].Size());
    Check(input.find(bytes) != std::string_view::npos);
  }
  return 0;
}
