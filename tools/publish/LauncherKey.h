// The launcher published with a signed list must check that list: launchers replace
// themselves with it, and from then on one without a key takes any list, one with
// another key refuses every list that this key signs, and one of another channel every
// list of this one.
#pragma once

#include <string>

#include "Units/trust/Signature.h"
#include "platform/Status.h"
#include "platform/format/Resources.h"

namespace publish {

// Refuses, naming `shown`, a launcher whose baked-in settings (read with the launcher's
// own codec) are missing or damaged, or carry no public key or another one than
// `signing`'s, or whose channel (stamped, else its address's) is another than `channel`.
// A launcher without a channel of its own takes every channel's lists and passes.
platform::Status CheckLauncherKey(const platform::ResourceArchive& launcher, const units::PublicKey& signing,
                                  const std::string& channel, const std::string& shown);

}  // namespace publish
