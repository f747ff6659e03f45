#include "tests/support/Bytes.h"

#include <bzlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

platform::Md5Digest Md5(std::string_view bytes) {
  platform::Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.Final();
}

std::string Md5Hex(std::string_view bytes) { return platform::Md5Hex(Md5(bytes)); }

std::string HexBytes(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Bzip2(std::string_view bytes) {
  // bzip2's documented bound for the compressed size: 1% more plus 600 bytes.
  unsigned int length = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 601);
  std::string out(length, '\0');
  std::string in(bytes);
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, in.data(), static_cast<unsigned int>(in.size()), 9, 0, 0) !=
      BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(length);
  return out;
}

std::string Bunzip2(std::string_view bytes) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init failed");
  std::string source(bytes), out;
  char buffer[65536];
  stream.next_in = source.data();
  stream.avail_in = static_cast<unsigned>(source.size());
  int result = BZ_OK;
  while (result == BZ_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = BZ2_bzDecompress(&stream);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&stream);
  if (result != BZ_STREAM_END) throw std::runtime_error("not a complete bzip2 stream");
  return out;
}

std::string NoiseBytes(size_t length, uint32_t seed) {
  std::string out(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test_support
