// bzip2 for tests (test_support::Bzip2, which compresses, is declared in TestServer.h).
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// The bytes of one bzip2 stream decompressed, at most `limit` bytes of them; the empty
// text when the stream is damaged or larger than limit.
std::string Bunzip2(std::string_view compressed, size_t limit);

}  // namespace test_support
