// Taskbar progress on Windows: the progress bar of the window's taskbar button, through
// the shell's ITaskbarList3. The shell's object lives on the GUI thread (it is an
// apartment-threaded COM object): calls from other threads hand their value to that
// thread, which passes on the latest one.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <mutex>

#include "platform/Taskbar.h"

struct ITaskbarList3;  // the shell's interface (shobjidl.h)

namespace window {

class TWindowsTaskbar : public platform::ITaskbarList3 {
 public:
  // On the GUI thread, for the top-level `window`. Null when the shell offers no taskbar
  // list (no Explorer, as under a bare Wine desktop): the window then has no taskbar
  // progress.
  static std::unique_ptr<TWindowsTaskbar> Create(QWidget* window);
  ~TWindowsTaskbar() override;

  TWindowsTaskbar(const TWindowsTaskbar&) = delete;
  TWindowsTaskbar& operator=(const TWindowsTaskbar&) = delete;

  // Any thread; as on the other systems: the progress becomes completed / total (to a
  // thousandth) and visible; while it shows it only grows, so a run's next phase, whose
  // bar starts at 0, keeps the shown value; after TBPF_NOPROGRESS the next value shows as
  // it is.
  void SetProgressValue(uint64_t completed, uint64_t total) override;
  // Any thread. TBPF_NOPROGRESS hides the progress; the other states show it in the
  // shell's way (normal, paused, error, indeterminate).
  void SetProgressState(platform::TbpFlag state) override;

 private:
  TWindowsTaskbar(::ITaskbarList3* shell, QWidget* window);
  // Asks the GUI thread to apply the latest values, once while a request is pending.
  void RequestApplyLocked();
  // GUI thread: passes what changed to the shell.
  void Apply();

  ::ITaskbarList3* const shell_;
  const QPointer<QWidget> window_;
  // Receives the requests on the GUI thread; requests die with it.
  const std::unique_ptr<QObject> receiver_;
  std::mutex mutex_;
  int thousandths_ = 0;
  platform::TbpFlag state_ = platform::TBPF_NOPROGRESS;
  bool apply_pending_ = false;
  int shown_thousandths_ = -1;
  platform::TbpFlag shown_state_ = platform::TBPF_NOPROGRESS;
};

}  // namespace window
