#include "tools/publish/LauncherKey.h"

#include "window/Settings.h"

namespace publish {

using platform::Error;
using platform::Status;

Status CheckLauncherKey(const platform::ResourceArchive& launcher, const units::PublicKey& signing,
                        const std::string& shown) {
  const std::string refusing = "refusing to sign a list that publishes the launcher " + shown + " (--self): ";
  const std::string stamp_hint = "; stamp it with stampwright " + shown +
                                 " --address ... --game-path ... --shortcut ... --public-key PUBLIC_KEY_FILE "
                                 "(the publish.pub beside the signing key)";
  auto stored = launcher.Load(platform::ResourceType::RcData, window::SettingsResourceId);
  if (!stored) return Error{refusing + "it carries no settings" + stamp_hint};
  auto settings = window::Settings::Decode(*stored, 0.0);
  if (!settings) return Error{refusing + "its settings are damaged (" + settings.error().Message() + ")" + stamp_hint};
  if (!settings->publicKey) {
    return Error{refusing + "it carries no public key, so launchers that replace themselves with it would take "
                            "unsigned lists" + stamp_hint};
  }
  if (settings->publicKey->id != signing.id || settings->publicKey->key != signing.key) {
    return Error{refusing + "it carries the public key with key ID " + units::KeyIdText(settings->publicKey->id) +
                 ", not the signing key's (key ID " + units::KeyIdText(signing.id) +
                 "), so launchers that replace themselves with it would refuse every list signed with this key" +
                 stamp_hint};
  }
  return {};
}

}  // namespace publish
