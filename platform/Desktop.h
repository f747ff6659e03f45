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
  // thread; blocks the calling thread until the user has dismissed the box. Every box
  // passes here, whatever its source and host: its texts are bounded and escaped
  // (BoundedText, they often carry what a server sent), and it is written to standard
  // error as one line "CAPTION: TEXT" (OneLine) before it shows, so that a player who
  // started the program from a terminal, and the desktop's log, read what it said.
  void MessageBox(const std::string& text, const std::string& caption, MbIcon icon);
  // The application's standard error display for an error that ended an operation.
  // Any thread; blocks until dismissed. Bounded and written to standard error as a box
  // is, under ErrorDisplayCaption().
  void ShowException(const std::string& message);
  // The window's close button: ends the process at once with `exitCode`. A test host may
  // record the call and return instead; callers do nothing after it.
  virtual void CloseAction(int exitCode) = 0;
  // Asks the application to end once the current work returns (self-update).
  virtual void TerminateApplication() = 0;

 protected:
  // What the host does with a box or an error display once it has been written out.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption, MbIcon icon) = 0;
  virtual void ShowErrorDisplay(const std::string& message) = 0;
  // The caption the standard error display shows.
  virtual std::string ErrorDisplayCaption() const { return "Error"; }
  // Writes one line (without its line feed) to standard error, whole. A host that draws
  // on standard error itself (a live progress line) routes it through its own output.
  virtual void WriteErrorLine(const std::string& line);
};

// Answers every box at once and shows nothing, not even on standard error: for fuzz
// targets and benchmarks, which meet boxes by the million and have no one to show them
// to.
class SilentDesktop : public Desktop {
 public:
  void CloseAction(int) override {}
  void TerminateApplication() override {}

 protected:
  void ShowMessageBox(const std::string&, const std::string&, MbIcon) override {}
  void ShowErrorDisplay(const std::string&) override {}
  void WriteErrorLine(const std::string&) override {}
};

// Installs the process's desktop; the pointer must outlive every later call.
void InstallDesktop(Desktop* desktop);
Desktop& GetDesktop();

// A box on the process's desktop.
inline void MessageBox(const std::string& text, const std::string& caption, MbIcon icon) {
  GetDesktop().MessageBox(text, caption, icon);
}

// Ends the process at once with the given exit code: no destructors run, standard
// streams are flushed first.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform
