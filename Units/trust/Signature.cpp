/*
 * Turns minisign key and signature files into structs and back, and signs and checks messages with
 * them. Parsing splits the text into lines, decodes the base64 strictly, compares the decoded size
 * with a fixed constant and only then copies the fields out in order. Signing and verifying both
 * work on a digest of the message, then on a second signature that covers the first one and the
 * trusted comment. Bad input comes back as an Error, nullopt or a SignatureCheck, while a library
 * failure during hashing, signing or key making ends the process. No state is kept between calls.
 */
#include "Units/trust/Signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace units {
namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kEd25519 = "Ed";   // keys, and signatures over the file itself
constexpr std::string_view kPrehashed = "ED";  // signatures over the file's BLAKE2b-512
constexpr size_t kPublicKeySize = 2 + 8 + 32;
constexpr size_t kSignatureSize = 2 + 8 + 64;
// The terms stand in file order and add up to 158 bytes, so the offset in ParseSecretKey and the
// sequence of writes in FormatSecretKeyFile must change together with them.
constexpr size_t kSecretKeySize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 32 + 32 + 32;
// In bytes, without the "trusted comment: " prefix; a comment of exactly 8192 bytes is still
// accepted.
constexpr size_t kMaxTrustedComment = 8192;

// Lets unique_ptr release the OpenSSL object on every return path, early failures included.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Only the failure to get memory can stop these calls on valid input.
[[noreturn]] void OutOfMemory(const char* what) {
  // The callers return plain arrays or keys with no room for an error, so the process ends here
  // rather than pass on a zeroed digest, signature or key.
  std::fprintf(stderr, "Assertion failed: %s\n", what);
  std::abort();
}

// Strict base64: the standard alphabet, padded to a multiple of 4, nothing else.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  // The empty text matters: KeyLine returns it when a file has no key line, and it becomes a parse
  // error here. It also leaves at least 4 characters for the padding loop to index from the end.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; a third one, or one further inside, is left to the alphabet
  // check below and refused there.
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock trims white space around its input, so the characters are checked here first
  // to keep the decoding strict.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!valid) return std::nullopt;
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  // The decoder writes 3 bytes for every 4 characters and counts the padding as zero bytes. A
  // 64-byte signature is 88 characters ending in "==": 66 bytes come out, and the resize below
  // cuts them to 64.
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<size_t>(decoded) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but does not count. A
  // 42-byte public key needs 56 characters, so 57 are reserved and the resize drops the last.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

// The text's lines, without their line ends (LF or CR LF).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line, while blank lines in between are kept, so ParseSignature
  // can rely on line positions. The views point into `text`, which must outlive them.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies as many bytes as `out` holds and moves `at` past them, so successive calls read adjacent
// fields. There is no bounds check: the caller must have compared the total size first.
template <size_t N>
void Take(const std::vector<uint8_t>& bytes, size_t& at, std::array<uint8_t, N>& out) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  at += N;
}

template <size_t N>
void Put(std::vector<uint8_t>& bytes, const std::array<uint8_t, N>& in) {
  bytes.insert(bytes.end(), in.begin(), in.end());
}

// String literals land in this overload, which appends their characters without the terminating
// NUL: "B2" adds two bytes.
void Put(std::vector<uint8_t>& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

std::array<uint8_t, 64> Blake2b512(std::string_view message) {
  std::array<uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1) {
    OutOfMemory("EVP_Digest(BLAKE2b-512)");
  }
  return digest;
}

bool Ed25519Verify(const std::array<uint8_t, 32>& publicKey, const std::array<uint8_t, 64>& signature,
                   const void* message, size_t size) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtx context(EVP_MD_CTX_new());
  if (!key || !context) return false;  // a point that is no key verifies nothing
  // Ed25519 hashes internally, so the digest type must be null, and the whole message goes through
  // the single EVP_DigestVerify call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), static_cast<const unsigned char*>(message),
                          size) == 1;
}

std::array<uint8_t, 64> Ed25519Sign(const SecretKey& secret, const void* message, size_t size) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.seed.data(), secret.seed.size()));
  MdCtx context(EVP_MD_CTX_new());
  std::array<uint8_t, 64> signature{};
  // In and out: it must hold the buffer's capacity before EVP_DigestSign, which refuses a smaller
  // one and stores the written length there.
  size_t length = signature.size();
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, static_cast<const unsigned char*>(message), size) != 1) {
    OutOfMemory("EVP_DigestSign(Ed25519)");
  }
  return signature;
}

// The public half follows entirely from the seed, which lets ParseSecretKey compare a stored
// public key with the one computed here.
std::array<uint8_t, 32> DerivePublicKey(const std::array<uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::array<uint8_t, 32> out{};
  size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1) {
    OutOfMemory("EVP_PKEY_get_raw_public_key(Ed25519)");
  }
  return out;
}

// The base64 line of a key file: the first line that is not a comment.
std::string_view KeyLine(std::string_view text) {
  // Skipping comments instead of requiring one is what lets a bare base64 line pass as a key file.
  // Whatever follows the first key line is ignored.
  for (std::string_view line : Lines(text)) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    return line;
  }
  return {};
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  std::string text;
  char hex[3];
  // Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 become
  // "0807060504030201". `hex` holds two digits and the NUL.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(hex, sizeof hex, "%02X", *it);
    text += hex;
  }
  return text;
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  const std::optional<std::vector<uint8_t>> bytes = DecodeBase64(KeyLine(text));
  if (!bytes || bytes->size() != kPublicKeySize) return Error{"not a minisign public key"};
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != kEd25519) {
    return Error{"the public key is not an Ed25519 key"};
  }
  PublicKey key;
  // Starts behind the two-byte algorithm tag checked above; the identifier and the key then fill
  // the remaining 40 bytes.
  size_t at = 2;
  Take(*bytes, at, key.id);
  Take(*bytes, at, key.key);
  return key;
}

std::string PublicKeyLine(const PublicKey& key) {
  std::vector<uint8_t> bytes;
  Put(bytes, kEd25519);
  Put(bytes, key.id);
  Put(bytes, key.key);
  return EncodeBase64(bytes);
}

std::string FormatPublicKeyFile(const PublicKey& key) {
  return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.id) + "\n" + PublicKeyLine(key) + "\n";
}

Result<Signature> ParseSignature(std::string_view text) {
  if (text.size() > kMaxSignatureFileSize) return Error{"the signature file is too large"};
  const std::vector<std::string_view> lines = Lines(text);
  // The fields are found by position, so four lines are the minimum and further ones are ignored.
  // Both prefixes must match exactly, including the space at their end.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return Error{"not a minisign signature"};
  }
  const std::optional<std::vector<uint8_t>> signature = DecodeBase64(lines[1]);
  if (!signature || signature->size() != kSignatureSize) return Error{"not a minisign signature"};
  const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
  // Signatures tagged "Ed" cover the file itself, but VerifySignature always checks against the
  // digest, so only the prehashed kind is let through.
  if (algorithm != kPrehashed) return Error{"the signature is not a prehashed Ed25519 signature"};
  const std::optional<std::vector<uint8_t>> global = DecodeBase64(lines[3]);
  if (!global || global->size() != 64) return Error{"the signature's trusted comment is not signed"};
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  if (comment.size() > kMaxTrustedComment) return Error{"the trusted comment is too long"};

  Signature parsed;
  size_t at = 2;
  Take(*signature, at, parsed.keyId);
  Take(*signature, at, parsed.signature);
  at = 0;
  Take(*global, at, parsed.globalSignature);
  // Copied into the struct's own string, so the result does not depend on `text` staying alive. A
  // CR at the line's end is already gone and is not part of the signed bytes.
  parsed.trustedComment = comment;
  return parsed;
}

// Both comments must be single lines, because ParseSignature finds the base64 parts by line
// number. The untrusted one is covered by neither signature.
std::string FormatSignatureFile(const Signature& signature, std::string_view untrustedComment) {
  std::vector<uint8_t> bytes;
  Put(bytes, kPrehashed);
  Put(bytes, signature.keyId);
  Put(bytes, signature.signature);
  std::vector<uint8_t> global(signature.globalSignature.begin(), signature.globalSignature.end());
  return std::string(kUntrustedPrefix) + std::string(untrustedComment) + "\n" + EncodeBase64(bytes) + "\n" +
         std::string(kTrustedPrefix) + signature.trustedComment + "\n" + EncodeBase64(global) + "\n";
}

SignatureCheck VerifySignature(const PublicKey& key, const Signature& signature, std::string_view message) {
  // The identifier is a label outside both signatures: a mismatch tells OtherKey from Forged, but
  // a match proves nothing until both verifications pass.
  if (signature.keyId != key.id) return SignatureCheck::OtherKey;
  const std::array<uint8_t, 64> digest = Blake2b512(message);
  if (!Ed25519Verify(key.key, signature.signature, digest.data(), digest.size())) return SignatureCheck::Forged;
  return VerifyTrustedComment(key, signature);
}

SignatureCheck VerifyTrustedComment(const PublicKey& key, const Signature& signature) {
  if (signature.keyId != key.id) return SignatureCheck::OtherKey;
  // The same bytes in the same order as in Sign: the 64 signature bytes, then the comment. This
  // ties the comment to one signature, so it does not verify beside another.
  std::string signedComment(signature.signature.begin(), signature.signature.end());
  signedComment += signature.trustedComment;
  if (!Ed25519Verify(key.key, signature.globalSignature, signedComment.data(), signedComment.size())) {
    return SignatureCheck::Forged;
  }
  return SignatureCheck::Valid;
}

std::optional<uint64_t> TrustedTime(std::string_view trustedComment) {
  constexpr std::string_view kPrefix = "timestamp:";
  if (!trustedComment.starts_with(kPrefix)) return std::nullopt;
  trustedComment.remove_prefix(kPrefix.size());
  // find_first_of gives npos, the largest size_t, when no blank follows, and min turns that into
  // the full length. "timestamp:1700000000\tfile:a" yields 1700000000, while "timestamp: 17"
  // leaves no digits and yields nothing. The comment's signature is not checked here.
  const size_t end = std::min(trustedComment.find_first_of(" \t"), trustedComment.size());
  return ParseUnixSeconds(trustedComment.substr(0, end));
}

std::optional<uint64_t> ParseUnixSeconds(std::string_view digits) {
  // The largest accepted value, nineteen nines, is below 2^64 (about 1.8e19), so the loop cannot
  // overflow. Leading zeros count towards the 19.
  if (digits.empty() || digits.size() > 19) return std::nullopt;  // 19 digits always fit
  uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
  }
  return seconds;
}

SecretKey GenerateSecretKey() {
  SecretKey key;
  // The identifier is drawn separately from the seed, so it cannot be recomputed from the key and
  // has to be stored with it.
  if (RAND_bytes(key.seed.data(), static_cast<int>(key.seed.size())) != 1 ||
      RAND_bytes(key.id.data(), static_cast<int>(key.id.size())) != 1) {
    OutOfMemory("RAND_bytes");
  }
  key.publicKey = DerivePublicKey(key.seed);
  return key;
}

std::string FormatSecretKeyFile(const SecretKey& key) {
  std::vector<uint8_t> bytes;
  Put(bytes, kEd25519);
  bytes.insert(bytes.end(), 2, 0);  // no password
  Put(bytes, "B2");
  // These 48 bytes are unused without a password but keep the key identifier at offset 54, where
  // ParseSecretKey looks for it.
  bytes.insert(bytes.end(), 32 + 8 + 8, 0);  // salt and limits of the password function
  Put(bytes, key.id);
  Put(bytes, key.seed);
  Put(bytes, key.publicKey);
  bytes.insert(bytes.end(), 32, 0);  // minisign keeps no checksum for a key without a password
  return std::string(kUntrustedPrefix) + "minisign secret key without a password\n" + EncodeBase64(bytes) + "\n";
}

Result<SecretKey> ParseSecretKey(std::string_view text) {
  const std::optional<std::vector<uint8_t>> bytes = DecodeBase64(KeyLine(text));
  if (!bytes || bytes->size() != kSecretKeySize) return Error{"not a minisign secret key"};
  const std::string_view header(reinterpret_cast<const char*>(bytes->data()), 6);
  if (header.substr(0, 2) != kEd25519) return Error{"the secret key is not an Ed25519 key"};
  // Checked before the general test below so that a password-protected key gets a message saying
  // what to do instead of "unknown".
  if (header.substr(2, 2) == "Sc") {
    return Error{"the secret key is protected by a password; sign with minisign itself, or use a key made "
                 "with \"publish --keygen\" or \"minisign -G -W\""};
  }
  // The explicit length is needed: built from the literal alone, the view would end at the first
  // NUL and be empty.
  if (header.substr(2, 2) != std::string_view("\0\0", 2)) return Error{"the secret key's protection is unknown"};
  SecretKey key;
  // Skips the 6-byte header, the salt and the two limits, 54 bytes together. The three fields then
  // end at 126, leaving the 32 checksum bytes unread.
  size_t at = 6 + 32 + 8 + 8;
  Take(*bytes, at, key.id);
  Take(*bytes, at, key.seed);
  Take(*bytes, at, key.publicKey);
  // The public half is stored beside the private one: they must belong together.
  if (DerivePublicKey(key.seed) != key.publicKey) return Error{"the secret key is damaged"};
  return key;
}

PublicKey PublicKeyOf(const SecretKey& key) { return PublicKey{key.id, key.publicKey}; }

Signature Sign(const SecretKey& key, std::string_view message, std::string_view trustedComment) {
  Signature signature;
  signature.keyId = key.id;
  const std::array<uint8_t, 64> digest = Blake2b512(message);
  // This signature must exist before the global one, which covers its bytes. The result passes
  // VerifySignature with PublicKeyOf(key) and the same message.
  signature.signature = Ed25519Sign(key, digest.data(), digest.size());
  signature.trustedComment = trustedComment;
  std::string signedComment(signature.signature.begin(), signature.signature.end());
  signedComment += trustedComment;
  signature.globalSignature = Ed25519Sign(key, signedComment.data(), signedComment.size());
  return signature;
}

}  // namespace units
