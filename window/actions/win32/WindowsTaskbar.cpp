#include "window/actions/WindowsTaskbar.h"

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <QMetaObject>

#include <algorithm>

namespace window {

std::unique_ptr<TWindowsTaskbar> TWindowsTaskbar::Create(QWidget* window) {
  if (window == nullptr) return nullptr;
  ::ITaskbarList3* shell = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&shell)))) {
    return nullptr;
  }
  if (FAILED(shell->HrInit())) {
    shell->Release();
    return nullptr;
  }
  return std::unique_ptr<TWindowsTaskbar>(new TWindowsTaskbar(shell, window));
}

TWindowsTaskbar::TWindowsTaskbar(::ITaskbarList3* shell, QWidget* window)
    : shell_(shell), window_(window), receiver_(std::make_unique<QObject>()) {}

TWindowsTaskbar::~TWindowsTaskbar() { shell_->Release(); }

void TWindowsTaskbar::SetProgressValue(uint64_t completed, uint64_t total) {
  std::lock_guard lock(mutex_);
  const double fraction = total == 0 ? 0.0 : static_cast<double>(std::min(completed, total)) / static_cast<double>(total);
  const int value = static_cast<int>(fraction * 1000.0);
  const bool visible = state_ != platform::TBPF_NOPROGRESS;
  if (!visible || value > thousandths_) thousandths_ = value;
  if (!visible) state_ = platform::TBPF_NORMAL;
  RequestApplyLocked();
}

void TWindowsTaskbar::SetProgressState(platform::TbpFlag state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  RequestApplyLocked();
}

void TWindowsTaskbar::RequestApplyLocked() {
  if (apply_pending_) return;
  apply_pending_ = true;
  QMetaObject::invokeMethod(receiver_.get(), [this] { Apply(); }, Qt::QueuedConnection);
}

void TWindowsTaskbar::Apply() {
  int thousandths;
  platform::TbpFlag state;
  {
    std::lock_guard lock(mutex_);
    apply_pending_ = false;
    thousandths = thousandths_;
    state = state_;
  }
  if (window_.isNull()) return;
  const HWND button = reinterpret_cast<HWND>(window_->window()->winId());
  // The shell's flags have the very values of platform::TbpFlag.
  if (state != shown_state_) shell_->SetProgressState(button, static_cast<TBPFLAG>(state));
  if (state != platform::TBPF_NOPROGRESS && state != platform::TBPF_INDETERMINATE && thousandths != shown_thousandths_) {
    shell_->SetProgressValue(button, static_cast<ULONGLONG>(thousandths), 1000);
    shown_thousandths_ = thousandths;
  }
  shown_state_ = state;
  // A hidden bar starts again from the next value.
  if (state == platform::TBPF_NOPROGRESS) shown_thousandths_ = -1;
}

}  // namespace window
