#include "Units/list/FileMode.h"

#include <cstdio>
#include <cstring>

#include "platform/FileStatus.h"

namespace units {
namespace {

constexpr mode_t kAlwaysSet = 0600;    // the owner reads and writes every game file
constexpr mode_t kFromList = 0155;     // execute bits, and read for group and others
constexpr mode_t kNeverWider = 0755;   // no set-uid, set-gid, sticky, write for group and others
constexpr mode_t kWithoutMode = 0644;  // a new file whose entry lists no mode

// The umask without changing it (umask() can only be read by setting it, which would
// race with threads creating files): the kernel reports it in /proc/self/status.
mode_t ReadUmask() {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(status);
  }
  return mask;
}

mode_t ProcessUmask() {
  static const mode_t mask = ReadUmask();  // nothing in this program changes it
  return mask;
}

}  // namespace

int ParseMode(std::string_view text) {
  if (text.empty() || text.size() > 4) return -1;
  int mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return -1;
    mode = mode * 8 + (c - '0');
  }
  return mode;
}

mode_t ModeToApply(int listed) {
  return (kAlwaysSet | (static_cast<mode_t>(listed) & kFromList)) & ~ProcessUmask();
}

mode_t InstalledMode(int listed, std::optional<mode_t> found) {
  if (listed >= 0) return ModeToApply(listed);
  if (found) return *found & kNeverWider;
  return kWithoutMode & ~ProcessUmask();
}

bool MendMode(const std::string& path, mode_t current, int listed) {
  const mode_t wanted = InstalledMode(listed, current);
  if ((current & 07777) == wanted) return true;
  platform::Result<platform::FileStatus> link = platform::LinkStatusOf(path);
  if (!link || link->kind != platform::FileKind::kRegular) return false;
  return platform::SetPermissions(path, wanted).ok();
}

}  // namespace units
