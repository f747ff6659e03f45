// The launcher's host services on the Qt event loop: the main-thread service that
// workers send calls to, and the desktop whose message boxes are Qt boxes shown by the
// GUI thread for whichever thread asks.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <string>

#include "platform/Desktop.h"
#include "platform/MainThread.h"

namespace window {

// Calls sent or posted from other threads are queued to the GUI thread's event loop in
// posting order. PumpUntil keeps that loop running, so a worker waiting in Send while
// the GUI thread waits for the worker cannot deadlock. Construct on the GUI thread
// after the QApplication.
class QtMainThread : public platform::MainThread {
 public:
  QtMainThread();
  ~QtMainThread() override;

  void Send(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  bool IsMainThread() const override;
  void PumpUntil(const std::function<bool()>& done) override;
  void Wake() override;

 private:
  QObject* receiver_;  // lives on the GUI thread; posted calls are delivered to it
};

// Boxes are QMessageBoxes without an owner window (on Windows the system's MessageBoxW,
// without an owner too); a box asked for on another thread is
// shown by the GUI thread while the asking thread waits (through the main-thread
// service). The standard error display is an error box captioned with the application's
// name. The close action ends the process at once with its exit code; asked for on
// another thread (a failed run's worker), it ends the event loop instead, and the
// program's entry ends the process once the run has returned. The terminate request
// quits the event loop.
class QtDesktop : public platform::Desktop {
 public:
  void CloseAction(int exitCode) override;
  void TerminateApplication() override;

 protected:
  void ShowMessageBox(const std::string& text, const std::string& caption, platform::MbIcon icon) override;
  void ShowErrorDisplay(const std::string& message) override;
  std::string ErrorDisplayCaption() const override;
};

// Shows one box on the calling (GUI) thread and returns once it is dismissed.
void ShowBox(const std::string& text, const std::string& caption, platform::MbIcon icon);

}  // namespace window
