/*
 * Creates a minisign key pair in a folder and reads its secret half back for signing. Creation
 * settles everything that can refuse it first, then writes the secret key, and the public key only
 * once the secret one is synced and closed. Loading checks the content before the permissions, and
 * parses the secret key last.
 */
#include "tools/publish/SigningKey.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"

namespace publish {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

Result<KeyPairFiles> GenerateKeyPair(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{"cannot create the folder " + folder.string() + ": " + ec.message()};
  KeyPairFiles files{folder / kSecretKeyName, folder / kPublicKeyName, {}};
  // Both names are checked before either file is written, so a leftover public key cannot leave a
  // new secret key without its partner.
  for (const fs::path& path : {files.secretKey, files.publicKey}) {
    // symlink_status looks at the name itself, so a symbolic link whose target is gone still
    // counts as existing.
    if (fs::exists(fs::symlink_status(path, ec))) {
      return Error{path.string() + " exists already; a key is never overwritten"};
    }
  }
  const units::SecretKey secret = units::GenerateSecretKey();
  files.key = units::PublicKeyOf(secret);
  // Created for its owner only, before a byte of the key is in it.
  auto out = platform::FileHandle::Open(files.secretKey, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return Error{"cannot create " + files.secretKey.string(), out.error().errnum};
  const std::string text = units::FormatSecretKeyFile(secret);
  // Each step runs only if the one before succeeded.
  platform::Status written = out->WriteAll(text.data(), text.size());
  if (written) written = out->Sync();
  if (written) written = out->CloseChecked();
  if (!written) {
    // A partial key left here would make the next run stop at the check for existing files.
    fs::remove(files.secretKey, ec);
    return Error{"cannot write " + files.secretKey.string(), written.error().errnum};
  }
  TRY(platform::ReplaceFileAtomically(files.publicKey.string(), units::FormatPublicKeyFile(files.key)));
  return files;
}

Result<units::SecretKey> LoadSigningKey(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return platform::ErrnoError("cannot read the key " + file.string());
  Result<std::string> text = platform::ReadWholeFile(file.string(), 64 * 1024);
  if (!text) return Error{"cannot read the key " + file.string(), text.error().errnum};
  // The public key given by mistake is readable by everyone, as it should be: saying so
  // first spares the admin a chmod that would not help.
  if (units::ParsePublicKey(*text)) {
    return Error{"refusing " + file.string() + ": this is a public key, not a secret key; --sign takes the " +
                 "secret key (" + kSecretKeyName + " beside " + kPublicKeyName + " from publish --keygen)"};
  }
  // Any group or other bit refuses the key: 0640 leaves 040 and fails, while 0600 and 0400 leave
  // 0.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return Error{"refusing the secret key " + file.string() + ": others may read it (mode " + mode +
                 "); make it private with chmod 600"};
  }
  Result<units::SecretKey> key = units::ParseSecretKey(*text);
  if (!key) return Error{file.string() + ": " + key.error().Message()};
  return key;
}

}  // namespace publish
