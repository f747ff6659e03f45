/*
 * Helpers around the File record: digest text becomes 16 bytes, paths are ordered and converted
 * between UTF-8 and UTF-16, and a file on disk is hashed with OpenSSL. Both digest parsers share
 * ConvertPairs and differ in the length they accept. Malformed digest text throws, while an
 * overlong conversion warns the user and still returns a shortened string. FileMD5 reports through
 * its return value and writes the digest to its out parameter.
 */
#include "Units/file_utils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <memory>
#include <vector>

#include "platform/Desktop.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace units {
namespace {

constexpr size_t kFromUtf8Capacity = 8192;  // UTF-16 units, terminator included
constexpr size_t kToUtf8Capacity = 4096;    // bytes, terminator included
constexpr size_t kDigestBlock = 65536;

int HexValue(char c) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 0x7F can have.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void ThrowInvalidHash(std::string_view text) {
  throw platform::Exception("Invalid hash: " + std::string(text));
}

// Converts the first 32 characters into hash; false at the first non-hexadecimal one.
bool ConvertPairs(std::string_view text, Md5Digest& hash) {
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(text[2 * i]);
    if (hi < 0) return false;
    int lo = HexValue(text[2 * i + 1]);
    if (lo < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 0x3F.
    hash[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void ShowTooLong(const std::string& shown) {
  platform::MessageBox("Too long: \"" + shown + "\"", "Warning", platform::MbIcon::Warning);
}

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

File::File(bool critical_, bool once_, std::u16string path_, std::string_view digest_text, int64_t size_,
           Timestamp timestamp_)
    : critical(critical_), once(once_), path(std::move(path_)), size(size_), timestamp(timestamp_) {
  // The length test comes first because ConvertPairs indexes 32 characters unchecked. Longer text
  // is accepted and its tail ignored, unlike in ParseHash.
  if (digest_text.size() < 32 || !ConvertPairs(digest_text, hash)) ThrowInvalidHash(digest_text);
}

bool FileLess::operator()(const File& a, const File& b) const {
  // Equal paths, two empty ones included, must compare false both ways to keep the strict ordering
  // that sorted containers and algorithms require.
  if (a.path == b.path) return false;
  if (a.path.empty()) return true;
  if (b.path.empty()) return false;
  return platform::CompareIgnoreCase(std::u16string_view(a.path), std::u16string_view(b.path)) < 0;
}

void ParseHash(std::string_view text, File& file) {
  // A wrong length is rejected before ConvertPairs runs, so file.hash is then untouched.
  if (text.size() != 32 || !ConvertPairs(text, file.hash)) ThrowInvalidHash(text);
}

std::u16string FromUtf8(std::string_view utf8) {
  std::u16string text = platform::Utf8ToUtf16(utf8);
  if (text.size() < kFromUtf8Capacity - 1) return text;
  ShowTooLong(std::string(utf8));
  size_t keep = kFromUtf8Capacity - 1;
  // If the last unit kept is a high surrogate, its partner would be cut off, so the pair is
  // dropped whole and 8190 units remain. Text of exactly 8191 units gets the warning but loses
  // nothing.
  if (text.size() > keep && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  text.resize(std::min(text.size(), keep));
  return text;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string text = platform::Utf16ToUtf8(utf16);
  if (text.size() < kToUtf8Capacity - 1) return text;
  ShowTooLong(text);
  size_t keep = kToUtf8Capacity - 1;
  // text[keep] is the first byte to be dropped. If a three-byte character starts at 4094, byte
  // 4095 is a continuation byte (10xxxxxx), so keep moves back to 4094 and the whole character
  // goes.
  if (text.size() > keep) {
    // Step back to the start of the character that the cut would split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  return text;
}

bool FileMD5(std::u16string_view path, Md5Digest& out) {
  // Converted directly rather than with ToUtf8, so a long path is neither cut nor warned about
  // here.
  std::string utf8 = platform::Utf16ToUtf8(path);
  int raw = ::open(platform::DiskPath(utf8).c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once, because the calls that follow may overwrite errno before it is shown.
  int error = errno;
  // A folder opens for reading here but is no file to hash: it fails like any file
  // that cannot be opened, rather than giving the digest of nothing.
  struct stat info {};
  if (raw >= 0 && ::fstat(raw, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(raw);
    // Fd takes ownership below; with -1 it won't close the same descriptor a second time.
    raw = -1;
    error = EISDIR;
  }
  Fd fd(raw);
  if (fd.get() < 0) {
    platform::MessageBox(utf8, std::to_string(error), platform::MbIcon::None);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(kDigestBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived, so the same read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) return false;
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

}  // namespace units
