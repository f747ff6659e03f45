/*
 * Turns digest text into list entries, orders entries by path, computes MD5 digests of files on
 * disk and adds sizes without wrapping. Both text parsers go through ConvertPairs and differ in
 * length: one ignores characters past the 32nd, the other rejects them. FileMD5 resolves the list
 * path, then leaves reading and error reporting to FileMD5At.
 */
#include "Units/list/File.h"

#include <cerrno>
#include <cctype>
#include <limits>

#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "platform/digest/Md5.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace units {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
int HexValue(char c) {
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

platform::Error InvalidHash(std::string_view text) {
  return platform::Error{messages::kInvalidHash + std::string(text)};
}

// Converts the first 32 characters into hash; false at the first non-hexadecimal one.
bool ConvertPairs(std::string_view text, Md5Digest& hash) {
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(text[2 * i]);
    if (hi < 0) return false;
    int lo = HexValue(text[2 * i + 1]);
    if (lo < 0) return false;
    // The high digit comes first: "a7" gives 10 << 4 | 7 = 167.
    hash[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

platform::Result<File> File::FromList(bool critical, bool once, std::string path, std::string_view digest_text,
                                      int64_t size, Timestamp timestamp) {
  File entry;
  // The length test must run first, as ConvertPairs indexes up to character 31 unchecked.
  if (digest_text.size() < 32 || !ConvertPairs(digest_text, entry.hash)) return InvalidHash(digest_text);
  entry.critical = critical;
  entry.once = once;
  entry.path = std::move(path);
  entry.size = size;
  entry.timestamp = timestamp;
  return entry;
}

bool FileLess::operator()(const File& a, const File& b) const {
  if (a.path == b.path) return false;
  // Two empty paths have already compared equal above, which keeps the order strict.
  if (a.path.empty()) return true;
  if (b.path.empty()) return false;
  return platform::CompareIgnoreCase(std::string_view(a.path), std::string_view(b.path)) < 0;
}

platform::Status ParseHash(std::string_view text, File& file) {
  if (text.size() != 32 || !ConvertPairs(text, file.hash)) return InvalidHash(text);
  return {};
}

platform::Result<Md5Digest> FileMD5(const std::string& installDir, std::string_view path) {
  return FileMD5At(InstallPath(installDir, path), path);
}

platform::Result<Md5Digest> FileMD5At(const std::filesystem::path& diskPath, std::string_view listPath) {
  platform::Result<platform::Md5Digest> digest = platform::Md5OfFile(platform::PathToUtf8(diskPath));
  if (!digest) return platform::Error{ShownPath(listPath), digest.error().errnum, digest.error().systemCode};
  return *digest;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only operands of the same sign overflow, so b's sign picks the limit: max + 1 stays max.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace units
