// The minisign readers on arbitrary text: a signature file, a public key and a secret
// key either parse or are refused with a message; whatever parses survives being written
// and read again unchanged, and checking a parsed signature against any key is safe.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Units/trust/Signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace units;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto signature = ParseSignature(text)) {
    auto again = ParseSignature(FormatSignatureFile(*signature, "again"));
    if (!again || again->keyId != signature->keyId || again->signature != signature->signature ||
        again->trustedComment != signature->trustedComment || again->globalSignature != signature->globalSignature) {
      std::abort();
    }
    TrustedTime(signature->trustedComment);
    // Any 32 bytes may stand for a key, also ones that are no point on the curve.
    PublicKey key{signature->keyId, {}};
    std::copy_n(signature->signature.begin(), key.key.size(), key.key.begin());
    VerifySignature(key, *signature, text);
  } else if (signature.error().Message().empty()) {
    std::abort();
  }

  if (auto key = ParsePublicKey(text)) {
    auto again = ParsePublicKey(FormatPublicKeyFile(*key));
    if (!again || again->id != key->id || again->key != key->key) std::abort();
    if (!ParsePublicKey(PublicKeyLine(*key))) std::abort();
  }

  if (auto secret = ParseSecretKey(text)) {
    auto again = ParseSecretKey(FormatSecretKeyFile(*secret));
    if (!again || again->seed != secret->seed || again->id != secret->id) std::abort();
  }
  return 0;
}
