// EVP hides a digest's state; the MD5_CTX interface, deprecated in OpenSSL 3 but kept,
// lays it open, which saving and restoring a digest in progress needs. It runs the same
// block function as EVP's MD5.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/digest/Md5.h"

#include <fcntl.h>
#include <openssl/md5.h>

#include <cerrno>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/digest/Md32State.h"
#include "platform/Text.h"

namespace platform {

// Streams bytes through OpenSSL's MD5_CTX, held behind a pointer so that the header needs no
// OpenSSL types. Update feeds the context that Final, Peek and Save read, and Final also resets
// it. HashFile drives one such digest over a file, block by block, for Md5OfFile.
struct Md5::Context {
  MD5_CTX md5;
  void Start() { MD5_Init(&md5); }
};

Md5::Md5() : context_(std::make_unique<Context>()) { context_->Start(); }
Md5::~Md5() = default;
// Moving hands over the context pointer; the moved-from object has none and may only be destroyed
// or assigned to.
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(const void* data, size_t size) {
  if (size > 0) MD5_Update(&context_->md5, data, size);
}

Md5Digest Md5::Final() {
  Md5Digest digest{};
  MD5_Final(digest.data(), &context_->md5);
  context_->Start();
  return digest;
}

Md5Digest Md5::Peek() const {
  // MD5_Final pads and uses up the context it gets, so it works on a copy and the running digest
  // can go on.
  MD5_CTX copy = context_->md5;
  Md5Digest digest{};
  MD5_Final(digest.data(), &copy);
  return digest;
}

uint64_t Md5::BytesTaken() const { return md32::BytesTaken(context_->md5); }

Md5State Md5::Save() const {
  const MD5_CTX& c = context_->md5;
  return md32::Save(c, std::array<uint32_t, 4>{c.A, c.B, c.C, c.D});
}

std::optional<Md5> Md5::Restore(const Md5State& state) {
  Md5 md5;
  MD5_CTX& c = md5.context_->md5;
  // Fills in c's bit count and buffered bytes: a state saved after 100 bytes puts 36 back. The
  // chaining words are returned separately and replace the starting ones below.
  const std::optional<std::array<uint32_t, 4>> words = md32::Restore<4>(state, c);
  if (!words) return std::nullopt;
  c.A = (*words)[0];
  c.B = (*words)[1];
  c.C = (*words)[2];
  c.D = (*words)[3];
  return md5;
}

namespace {

Result<Md5Digest> HashFile(const std::string& path, std::span<char> buffer,
                           const std::function<void(const char*, size_t)>& eachBlock,
                           const std::function<bool()>& stopRequested) {
  FileHandle file = TRY(FileHandle::Open(path, O_RDONLY));
  Md5 md5;
  for (;;) {
    if (stopRequested && stopRequested()) return Error{"stopped reading " + path, ECANCELED};
    auto n = file.Read(buffer.data(), buffer.size());
    if (!n) return Error{"cannot read " + path, n.error().errnum};
    // Zero bytes read means end of file, so the buffer must not be empty.
    if (*n == 0) break;
    md5.Update(buffer.data(), *n);
    // The block is valid only during this call; the next read overwrites it.
    if (eachBlock) eachBlock(buffer.data(), *n);
  }
  return md5.Final();
}

}  // namespace

Result<Md5Digest> Md5OfFile(const std::string& path, const std::function<void(const char*, size_t)>& eachBlock,
                            const std::function<bool()>& stopRequested) {
  std::vector<char> buffer(64 * 1024);
  return HashFile(path, buffer, eachBlock, stopRequested);
}

std::string Md5Hex(const Md5Digest& digest) { return LowerHex(digest); }

}  // namespace platform
