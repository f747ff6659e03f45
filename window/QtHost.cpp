#include "window/QtHost.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace window {

QtMainThread::QtMainThread() : receiver_(new QObject) {}

QtMainThread::~QtMainThread() { delete receiver_; }

bool QtMainThread::IsMainThread() const { return QThread::currentThread() == receiver_->thread(); }

void QtMainThread::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
}

void QtMainThread::Send(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  Post([&] {
    // The sender waits below, so its locals outlive this call; an exception is the
    // caller's to see, but it cannot cross threads here, so the call must not throw.
    fn();
    std::lock_guard lock(mutex);
    done = true;
    ran.notify_one();
  });
  std::unique_lock lock(mutex);
  ran.wait(lock, [&] { return done; });
}

void QtMainThread::PumpUntil(const std::function<bool()>& done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

void QtMainThread::Wake() {
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(receiver_->thread())) {
    dispatcher->wakeUp();
  }
}

void QtDesktop::ShowMessageBox(const std::string& text, const std::string& caption, platform::MbIcon icon) {
  platform::GetMainThread().Send([&] { ShowBox(text, caption, icon); });
}

void QtDesktop::ShowErrorDisplay(const std::string& message) {
  ShowMessageBox(message, ErrorDisplayCaption(), platform::MbIcon::Error);
}

std::string QtDesktop::ErrorDisplayCaption() const { return QCoreApplication::applicationName().toStdString(); }

void QtDesktop::CloseAction(int exitCode) {
  // The close button ends the process at once. A run that asks for it (after a failed
  // fetch) must not end the process from its worker thread, which would leave its lock
  // and staged files behind: the event loop ends instead, and the program's entry waits
  // for the run to return before the process exits with the window's exit code.
  if (platform::GetMainThread().IsMainThread()) platform::ExitProcess(exitCode);
  platform::GetMainThread().Post([] { QCoreApplication::quit(); });
}

void QtDesktop::TerminateApplication() {
  platform::GetMainThread().Post([] { QCoreApplication::quit(); });
}

}  // namespace window
