#include "window/AppSettings.h"

#include "Units/install/StateCache.h"
#include "platform/Exception.h"
#include "platform/Text.h"

namespace window {

Settings AppSettings;

platform::Status LoadSettings(const platform::ResourceArchive& resources, const std::string& launcherFolder) {
  Settings loaded = TRY(Settings::Read(resources, SettingsResourceId, 0.0));
  const std::string cache = units::StateCachePath(launcherFolder, platform::Utf16ToUtf8(loaded.gamePath));
  platform::Result<units::Timestamp> stored = units::ReadStoredTimestamp(cache);
  // An unreadable state file ends the start: a run could not tell what it holds.
  if (!stored) return platform::Error{stored.error().Message() + "\n" + StateCacheUnreadableHint};
  loaded.storedTimestamp = *stored;
  AppSettings = std::move(loaded);
  return {};
}

}  // namespace window
