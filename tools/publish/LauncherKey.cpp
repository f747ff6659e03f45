/*
 * Decides whether a launcher may be published beside a list signed with a given key for a given
 * channel. CheckLauncherKey loads the launcher's settings resource, decodes it, compares the
 * public key and last hands the settings to CheckChannel. The first failed step returns its error,
 * so later steps can rely on the earlier ones. Each refusal opens with the same prefix and ends
 * with a way to mend it.
 */
#include "tools/publish/LauncherKey.h"

#include "Units/trust/Channel.h"
#include "platform/Text.h"
#include "window/Settings.h"

namespace publish {

using platform::Error;
using platform::Status;

namespace {

// The dots stay in the message for the user to fill in; callers append the option that mends their
// refusal.
std::string StampCommand(const std::string& shown) {
  return "stampwright " + shown + " --address ... --game-path ... --shortcut ...";
}

// The launcher's own channel is computed as the launcher computes it, so that what
// publish lets through is exactly what the published launcher will take.
Status CheckChannel(const window::Settings& settings, const std::string& channel, const std::string& shown,
                    const std::string& refusing) {
  const std::string stamped = platform::Utf16ToUtf8(settings.channel);
  const std::string own = units::LauncherChannel(stamped, platform::Utf16ToUtf8(settings.address));
  // The match is exact, so an own channel "Beta" is refused for a list signed for "beta".
  if (own.empty() || own == channel) return {};
  // Tells the user where the conflicting name comes from: without a stamped channel it was derived
  // from the address, so the stamp command never set it.
  const std::string whose = stamped.empty() ? "the last folder name of its address" : "stamped with stampwright --channel";
  return Error{refusing + "it takes only lists of channel \"" + own + "\" (" + whose + "), not \"" + channel +
               "\", the channel this list is signed for, so launchers that replace themselves with it would refuse "
               "every list of channel \"" + channel + "\"; stamp it with " + StampCommand(shown) + " --channel " +
               channel + ", or sign for its channel with publish --channel " + own};
}

}  // namespace

Status CheckLauncherKey(const platform::ResourceArchive& launcher, const units::PublicKey& signing,
                        const std::string& channel, const std::string& shown) {
  const std::string refusing = "refusing to sign a list that publishes the launcher " + shown + " (--self): ";
  // Shared by the refusals below about settings and key; CheckChannel builds its own hint, as a
  // wrong channel calls for --channel instead.
  const std::string stamp_hint = "; stamp it with " + StampCommand(shown) +
                                 " --public-key PUBLIC_KEY_FILE (the publish.pub beside the signing key)";
  auto stored = launcher.Load(platform::ResourceType::RcData, window::SettingsResourceId);
  if (!stored) return Error{refusing + "it carries no settings" + stamp_hint};
  auto settings = window::Settings::Decode(*stored, 0.0);
  if (!settings) return Error{refusing + "its settings are damaged (" + settings.error().Message() + ")" + stamp_hint};
  // Must come before the comparison below, which dereferences the optional key.
  if (!settings->publicKey) {
    return Error{refusing + "it carries no public key, so launchers that replace themselves with it would take "
                            "unsigned lists" + stamp_hint};
  }
  // Both parts must agree: a matching key ID with different key bytes is refused too.
  if (settings->publicKey->id != signing.id || settings->publicKey->key != signing.key) {
    return Error{refusing + "it carries the public key with key ID " + units::KeyIdText(settings->publicKey->id) +
                 ", not the signing key's (key ID " + units::KeyIdText(signing.id) +
                 "), so launchers that replace themselves with it would refuse every list signed with this key" +
                 stamp_hint};
  }
  return CheckChannel(*settings, channel, shown, refusing);
}

}  // namespace publish
