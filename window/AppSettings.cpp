#include "window/AppSettings.h"

#include "Units/StateCache.h"
#include "platform/Exception.h"
#include "platform/Text.h"

namespace window {

Settings AppSettings;

platform::Status LoadSettings(const platform::ResourceArchive& resources, const std::string& launcherFolder) {
  platform::Result<Settings> loaded = Settings::Read(resources, SettingsResourceId, 0.0);
  if (!loaded) return loaded.error();
  const std::string cache = units::StateCachePath(launcherFolder, platform::Utf16ToUtf8(loaded->gamePath));
  try {
    loaded->storedTimestamp = units::ReadStoredTimestamp(cache);
  } catch (const platform::Exception&) {
    return platform::Error{};
  }
  AppSettings = std::move(*loaded);
  return {};
}

}  // namespace window
