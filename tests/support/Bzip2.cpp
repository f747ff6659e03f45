/*
 * Wraps libbz2's one-call buffer functions, in which `length` carries the buffer's capacity in and
 * the produced size out, so both directions oversize a string and then trim it.
 */
#include "tests/support/Bzip2.h"

#include <bzlib.h>

#include <stdexcept>
#include <string>

namespace test_support {

std::string Bzip2(std::string_view bytes) {
  // bzip2's documented bound for the compressed size: 1% more plus 600 bytes.
  unsigned int length = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 601);
  std::string out(length, '\0');
  // The library takes a non-const source pointer, so it gets a copy.
  std::string in(bytes);
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, in.data(), static_cast<unsigned int>(in.size()), 9, 0, 0) !=
      BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(length);
  return out;
}

std::string Bunzip2(std::string_view compressed, size_t limit) {
  // The spare byte exposes oversized output: with limit 10, an 11-byte result fits but fails the
  // length check.
  std::string out(limit + 1, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  const int status = BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(compressed.data()),
                                                static_cast<unsigned>(compressed.size()), 0, 0);
  if (status != BZ_OK || length > limit) return {};
  out.resize(length);
  return out;
}

}  // namespace test_support
