/*
 * Computes MD5 digests through OpenSSL's EVP calls, for data fed in pieces or for a file read to
 * its end. An Md5 owns one EVP context that is ready for input from construction on: Update feeds
 * it, Final finishes it and starts it over, and Peek finishes a copy. The two file functions
 * differ in whose buffer they read through and share HashFile for the loop.
 */
#include "platform/Md5.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cerrno>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/Text.h"

namespace platform {

struct Md5::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};

  void Start() {
    // MD5 is built into libcrypto; failing to set it up means memory is gone.
    if (!evp || EVP_DigestInit_ex(evp.get(), EVP_md5(), nullptr) != 1) std::abort();
  }
};

Md5::Md5() : context_(std::make_unique<Context>()) { context_->Start(); }
Md5::~Md5() = default;
// The object moved from is left without a context: it may then only be destroyed or assigned to.
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(context_->evp.get(), data, size);
}

Md5Digest Md5::Final() {
  Md5Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length);
  // A finished EVP context takes no more data until it is set up again.
  context_->Start();
  return digest;
}

Md5Digest Md5::Peek() const {
  Context copy;
  // The copy needs no Start: the algorithm comes over together with the state so far.
  if (!copy.evp || EVP_MD_CTX_copy_ex(copy.evp.get(), context_->evp.get()) != 1) std::abort();
  Md5Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy.evp.get(), digest.data(), &length);
  return digest;
}

namespace {

// buffer must not be empty: a read of zero bytes would look like end of file.
Result<Md5Digest> HashFile(const std::string& path, std::span<char> buffer,
                           const std::function<void(const char*, size_t)>& eachBlock,
                           const std::function<bool()>& stopRequested) {
  auto file = FileHandle::Open(path, O_RDONLY);
  if (!file) return file.error();
  Md5 md5;
  for (;;) {
    if (stopRequested && stopRequested()) return Error{"stopped reading " + path, ECANCELED};
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return Error{"cannot read " + path, n.error().errnum};
    if (*n == 0) break;
    md5.Update(buffer.data(), *n);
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

Result<Md5Digest> Md5OfFileUsing(const std::string& path, std::span<char> buffer,
                                 const std::function<bool()>& stopRequested) {
  return HashFile(path, buffer, {}, stopRequested);
}

std::string Md5Hex(const Md5Digest& digest) { return LowerHex(digest); }

}  // namespace platform
