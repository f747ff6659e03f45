// The launcher's settings for this process and their loading at start-up: the stamped
// settings resource completed with the stored timestamp of data.dat.
#pragma once

#include <string>

#include "platform/Resources.h"
#include "platform/Status.h"
#include "window/Settings.h"

namespace window {

// Filled once at start-up by LoadSettings and read by the window from then on; an update
// run writes storedTimestamp through the pointer it is given.
extern Settings AppSettings;

// Fills AppSettings from the settings resource of `resources` and its stored timestamp
// from data.dat (in launcherFolder, with its trailing '/', plus the folder part of
// gamePath). Shows nothing and leaves AppSettings as it was on failure. A missing or
// damaged resource fails with the text of the box the player is shown as the error's
// context (see Settings::Read); an existing data.dat that cannot be read fails with an
// empty context: the launcher then ends without a box.
platform::Status LoadSettings(const platform::ResourceArchive& resources, const std::string& launcherFolder);

}  // namespace window
