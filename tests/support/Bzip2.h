// bzip2 for tests.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// The bytes compressed as one bzip2 stream, as the server stores every file.
std::string Bzip2(std::string_view bytes);

// The bytes of one bzip2 stream decompressed, at most `limit` bytes of them; the empty
// text when the stream is damaged or larger than limit.
std::string Bunzip2(std::string_view compressed, size_t limit);

}  // namespace test_support
