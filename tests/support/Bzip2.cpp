#include "tests/support/Bzip2.h"

#include <bzlib.h>

namespace test_support {

std::string Bunzip2(std::string_view compressed, size_t limit) {
  std::string out(limit + 1, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  const int status = BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(compressed.data()),
                                                static_cast<unsigned>(compressed.size()), 0, 0);
  if (status != BZ_OK || length > limit) return {};
  out.resize(length);
  return out;
}

}  // namespace test_support
