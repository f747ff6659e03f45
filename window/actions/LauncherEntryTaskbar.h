// Taskbar progress on Linux desktops: the launcher entry's progress, announced on the
// session bus with the com.canonical.Unity.LauncherEntry "Update" signal that the docks
// of KDE Plasma, GNOME (Dash to Dock, Ubuntu Dock) and others show on the launcher's
// icon. The icon is the one of the desktop entry named by the desktop file id.
#pragma once

#include <QString>

#include <memory>
#include <mutex>

#include "platform/Taskbar.h"

namespace window {

class TLauncherEntryTaskbar : public platform::ITaskbarList3 {
 public:
  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS, else to the user's bus
  // socket $XDG_RUNTIME_DIR/bus (no bus is started). Null when there is no session bus
  // or no desktop file id: the window then has no taskbar progress.
  static std::unique_ptr<TLauncherEntryTaskbar> Create(const QString& desktopFileId);
  ~TLauncherEntryTaskbar() override;

  TLauncherEntryTaskbar(const TLauncherEntryTaskbar&) = delete;
  TLauncherEntryTaskbar& operator=(const TLauncherEntryTaskbar&) = delete;

  // Any thread. The progress becomes completed / total and visible; a total of 0 is an
  // empty bar. While the progress shows it only grows: a lower value (the next phase of a
  // run, whose bar starts at 0) keeps the shown one; after TBPF_NOPROGRESS the next value
  // is shown as it is. A signal is sent only when the shown value (to a thousandth) or
  // the visibility changes, so a run's frequent reports cost no bus traffic.
  void SetProgressValue(uint64_t completed, uint64_t total) override;
  // Any thread. TBPF_NOPROGRESS hides the progress; every other state shows it.
  void SetProgressState(platform::TbpFlag state) override;

  // "application://<desktop file id>", the entry the signal speaks of.
  QString ApplicationUri() const { return application_uri_; }

 private:
  TLauncherEntryTaskbar(QString connectionName, QString desktopFileId);
  void SendLocked();

  const QString connection_name_;
  const QString application_uri_;
  const QString object_path_;
  std::mutex mutex_;
  int shown_thousandths_ = -1;   // what the last signal announced; -1 before the first
  bool shown_visible_ = false;
  int thousandths_ = 0;
  bool visible_ = false;
  bool sent_ = false;
};

}  // namespace window
