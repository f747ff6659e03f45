// The desktop services that the engine needs of its host: message boxes, the standard
// error display, the window's close action and the application's end. The launcher
// window and the headless updater each install one implementation at start-up, before
// any other thread exists; every function below forwards to it.
#pragma once

#include <string>

#include "platform/Text.h"

namespace platform {

// Bytes of a box's text and caption at most (BoundedText).
inline constexpr size_t kBoxTextLimit = 4096;
inline constexpr size_t kBoxCaptionLimit = 512;

enum class MbIcon { None, Error, Warning, Information };

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows a modal box with one OK button and no owner window. May be called from any
  // thread; blocks the calling thread until the user has dismissed the box.
  virtual void MessageBox(const std::string& text, const std::string& caption, MbIcon icon) = 0;
  // The application's standard error display for an error that ended an operation.
  // Any thread; blocks until dismissed.
  virtual void ShowException(const std::string& message) = 0;
  // The window's close button: ends the process at once. A test host may record the
  // call and return instead; callers do nothing after it.
  virtual void CloseAction() = 0;
  // Asks the application to end once the current work returns (self-update).
  virtual void TerminateApplication() = 0;
};

// Answers every box at once and shows nothing: for fuzz targets and benchmarks, which
// meet boxes by the million and have no one to show them to.
class SilentDesktop : public Desktop {
 public:
  void MessageBox(const std::string&, const std::string&, MbIcon) override {}
  void ShowException(const std::string&) override {}
  void CloseAction() override {}
  void TerminateApplication() override {}
};

// Installs the process's desktop; the pointer must outlive every later call.
void InstallDesktop(Desktop* desktop);
Desktop& GetDesktop();

// Box texts often carry what a server sent (names, replies): every box is bounded and
// escaped here, whatever its source (BoundedText).
inline void MessageBox(const std::string& text, const std::string& caption, MbIcon icon) {
  GetDesktop().MessageBox(BoundedText(text, kBoxTextLimit), BoundedText(caption, kBoxCaptionLimit), icon);
}

// Ends the process at once with the given exit code: no destructors run, standard
// streams are flushed first.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform
