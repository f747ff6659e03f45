// The launcher's settings for this process and their loading at start-up: the stamped
// settings resource completed with the stored timestamp of data.dat.
#pragma once

#include <string>

#include "platform/format/Resources.h"
#include "platform/Status.h"
#include "window/Settings.h"

namespace window {

// Filled once at start-up by LoadSettings and read by the window from then on; an update
// run that records a newer timestamp hands it back into storedTimestamp.
extern Settings AppSettings;

// What follows the error of a data.dat that cannot be read.
inline constexpr char StateCacheUnreadableHint[] =
    "The launcher keeps the time of the last update there. Remove the file or make it readable, then start the "
    "launcher again.";

// Fills AppSettings from the settings resource of `resources` and its stored timestamp
// from data.dat (in launcherFolder, with its trailing '/', plus the folder part of
// gamePath). Shows nothing and leaves AppSettings as it was on failure, whose context
// is the text of the box the player is shown: for a missing or damaged resource that of
// Settings::Read; for an existing data.dat that cannot be read its path and the
// system's reason, then StateCacheUnreadableHint.
platform::Status LoadSettings(const platform::ResourceArchive& resources, const std::string& launcherFolder);

}  // namespace window
