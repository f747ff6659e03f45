// The main-thread service on the Qt event loop and boxes asked for by other threads.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/MainThread.h"
#include "platform/Thread.h"
#include "tests/window/WindowFixture.h"
#include "window/QtHost.h"

namespace {

// A worker that sends a call to the window's thread and waits for it, many times.
class SendingWorker : public platform::TThread {
 public:
  ~SendingWorker() override { WaitFor(); }
  std::atomic<int> ranOnMain{0};
  std::vector<int> order;  // touched only on the main thread

 protected:
  void Execute() override {
    for (int i = 0; i < 200; ++i) {
      Queue([this, i] { order.push_back(i); });
      Synchronize([this] {
        if (platform::GetMainThread().IsMainThread()) ++ranOnMain;
      });
    }
  }
};

TEST(QtHostTest, WaitingForAWorkerKeepsServingItsCalls) {
  SendingWorker worker;
  worker.Start();
  worker.WaitFor();  // on the main thread: must not deadlock against Synchronize
  EXPECT_EQ(worker.ranOnMain.load(), 200);
  // Posted calls run in posting order; the last ones may still be queued.
  window_test::PumpUntil([&] { return worker.order.size() == 200; });
  ASSERT_EQ(worker.order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(worker.order[static_cast<size_t>(i)], i);
}

TEST(QtHostTest, BoxesFromOtherThreadsAreShownByTheGuiThreadWhileTheCallerWaits) {
  window::QtDesktop desktop;
  std::atomic<bool> returned{false};
  QString seenText, seenTitle;
  QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
  bool shownOnGuiThread = false;
  // Answers the box once it is up, after checking that its caller still waits.
  QTimer answer;
  bool callerWaited = false;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    seenText = box->text();
    seenTitle = box->windowTitle();
    seenIcon = box->icon();
    shownOnGuiThread = box->thread() == QApplication::instance()->thread();
    callerWaited = !returned.load();
    box->accept();
  });
  answer.start(20);

  std::thread checker([&] {
    desktop.MessageBox("Hashes mismatch!", "data\\file.bin", platform::MbIcon::Error);
    returned = true;
  });
  ASSERT_TRUE(window_test::PumpUntil([&] { return returned.load(); }, std::chrono::seconds(20)));
  checker.join();
  EXPECT_TRUE(callerWaited);
  EXPECT_TRUE(shownOnGuiThread);
  EXPECT_EQ(seenText, "Hashes mismatch!");
  EXPECT_EQ(seenTitle, "data\\file.bin");
  EXPECT_EQ(seenIcon, QMessageBox::Critical);
}

}  // namespace
