// The record that every stage of the update engine passes around, and the operations
// they share: ordering without regard to case, digest text parsing, UTF-8/UTF-16
// conversion with fixed capacities, and the MD5 digest of an installed file.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Sha256.h"
#include "platform/Status.h"

namespace units {

// A time stamp: the 8-byte bit pattern of the list's hexadecimal integer. Every
// comparison reads the pattern as an IEEE-754 binary64 number, so NaN patterns compare
// false with everything and negative patterns sort below every positive one.
struct Timestamp {
  uint64_t bits = 0;
  double AsDouble() const { return std::bit_cast<double>(bits); }
  static Timestamp FromDouble(double d) { return {std::bit_cast<uint64_t>(d)}; }
};

using Md5Digest = std::array<uint8_t, 16>;

// One entry of the update list. A default File (empty path, size 0) is the end marker of
// the file list.
struct File {
  bool critical = false;
  bool once = false;
  std::u16string path;  // relative to the installation folder, separators as listed
  Md5Digest hash{};
  int64_t size = 0;     // compressed size on the server; 0 marks the end of the list
  Timestamp timestamp;
  int64_t usize = -1;   // the file's own size when the list gives it ("usize"), else -1
  int mode = -1;        // the permission bits the list gives ("mode", Units/FileMode.h), else -1
  // The SHA-256 of the file's content when the list gives it ("sha256"); checked beside
  // the MD5 as the file arrives.
  std::optional<platform::Sha256Digest> sha256;

  File() = default;
  // An entry from the list's values. Reads exactly the first 32 characters of
  // digest_text; fails with "Invalid hash: " + digest_text when it has fewer or a
  // non-hexadecimal one.
  static platform::Result<File> FromList(bool critical, bool once, std::u16string path, std::string_view digest_text,
                                         int64_t size, Timestamp timestamp);
};

// Orders paths without regard to letter case; an empty path sorts first.
struct FileLess {
  bool operator()(const File& a, const File& b) const;
};

// Requires exactly 32 hexadecimal digits (either case); writes file.hash. Fails with
// "Invalid hash: " + text otherwise; bytes converted before the failing character stay
// written.
platform::Status ParseHash(std::string_view text, File& file);

// UTF-8 to UTF-16 with a capacity of 8192 units including the terminator. A result of
// 8191 units or more shows the "Too long" warning and is cut to at most 8191 units
// (never between the halves of a surrogate pair).
std::u16string FromUtf8(std::string_view utf8);
// UTF-16 to UTF-8 with a capacity of 4096 bytes including the terminator; 4095 bytes or
// more show the warning and the result is cut to at most 4095 bytes on a character
// boundary.
std::string ToUtf8(std::u16string_view utf16);

// MD5 of the file at a list path below installDir (or at an absolute path when installDir
// is empty), read in 64 KiB blocks. A file that cannot be opened or read, or a folder,
// fails with the path as shown to the user ("/" for backslashes) and the errno.
platform::Result<Md5Digest> FileMD5(const std::string& installDir, std::u16string_view path);

}  // namespace units
