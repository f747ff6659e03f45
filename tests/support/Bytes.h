// Byte helpers shared by the tests: digests, bzip2 (Bzip2.h), hexadecimal, deterministic noise and
// whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/digest/Md5.h"
#include "tests/support/Bzip2.h"

namespace test_support {

platform::Md5Digest Md5(std::string_view bytes);
// 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, for a scripted reply's "body_hex".
std::string HexBytes(std::string_view bytes);

// Deterministic bytes that compress about as badly as real binaries do.
std::string NoiseBytes(size_t length, uint32_t seed);

// A file's bytes; nothing when it does not exist.
std::optional<std::string> ReadFile(const std::filesystem::path& path);
// Writes a file, creating its folders.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace test_support
