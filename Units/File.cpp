#include "Units/File.h"

#include <cerrno>
#include <cctype>

#include "platform/Desktop.h"
#include "Units/ListPath.h"
#include "Units/Messages.h"
#include "platform/Md5.h"
#include "platform/Text.h"

namespace units {
namespace {

constexpr size_t kFromUtf8Capacity = 8192;  // UTF-16 units, terminator included
constexpr size_t kToUtf8Capacity = 4096;    // bytes, terminator included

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
  // Reads 32 characters without a bounds check, so callers test the length first.
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(text[2 * i]);
    if (hi < 0) return false;
    int lo = HexValue(text[2 * i + 1]);
    if (lo < 0) return false;
    // The first character of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
    hash[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void ShowTooLong(const std::string& shown) {
  platform::MessageBox(messages::kTooLong + shown + "\"", messages::kWarning, platform::MbIcon::Warning);
}

}  // namespace

platform::Result<File> File::FromList(bool critical, bool once, std::u16string path, std::string_view digest_text,
                                      int64_t size, Timestamp timestamp) {
  File entry;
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
  if (a.path.empty()) return true;
  if (b.path.empty()) return false;
  return platform::CompareIgnoreCase(std::u16string_view(a.path), std::u16string_view(b.path)) < 0;
}

platform::Status ParseHash(std::string_view text, File& file) {
  // Converts straight into the caller's entry, so a bad character midway leaves the earlier bytes
  // already replaced.
  if (text.size() != 32 || !ConvertPairs(text, file.hash)) return InvalidHash(text);
  return {};
}

std::u16string FromUtf8(std::string_view utf8) {
  std::u16string text = platform::Utf8ToUtf16(utf8);
  if (text.size() < kFromUtf8Capacity - 1) return text;
  ShowTooLong(std::string(utf8));
  size_t keep = kFromUtf8Capacity - 1;
  if (text.size() > keep && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  text.resize(std::min(text.size(), keep));
  return text;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string text = platform::Utf16ToUtf8(utf16);
  if (text.size() < kToUtf8Capacity - 1) return text;
  ShowTooLong(text);
  size_t keep = kToUtf8Capacity - 1;
  if (text.size() > keep) {
    // Step back to the start of the character that the cut would split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  return text;
}

platform::Result<Md5Digest> FileMD5(const std::string& installDir, std::u16string_view path) {
  const std::string utf8 = platform::Utf16ToUtf8(path);
  return FileMD5At(InstallPath(installDir, utf8), utf8);
}

platform::Result<Md5Digest> FileMD5At(const std::filesystem::path& diskPath, std::string_view listPath,
                                      const std::function<bool()>& stopRequested) {
  platform::Result<platform::Md5Digest> digest = platform::Md5OfFile(diskPath.string(), {}, stopRequested);
  if (!digest) return platform::Error{ShownPath(listPath), digest.error().errnum};
  return *digest;
}

}  // namespace units
