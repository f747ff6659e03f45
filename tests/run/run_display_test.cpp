// What a run shows: the report applied on the window's thread, the status texts of the
// current language, the buttons and the transfer failure box.
#include "Units/run/RunDisplay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/EngineHost.h"
#include "tests/support/StatusTag.h"

namespace units {
namespace {

using test_support::StatusTag;

// The display's operations, called on the window's thread (the test's) without a worker.
class RunDisplayTest : public ::testing::Test {
 protected:
  engine_test::EngineHost host;
  std::unique_ptr<TDownloaderThread> run = host.MakeRun("http://127.0.0.1:1/");
  RunDisplay& display = run->Display();
};

TEST_F(RunDisplayTest, AppliesRaisedItemsInOrderAndLowersTheirFlags) {
  auto& w = host.window;
  w.total_progress.SetMax(100);
  display.report.SetFilePosition(3).SetFileMax(30).SetTotalPosition(5).SetTotalMax(200).SetStatusText("s")
      .SetSizeText("size").SetSpeedText("speed");
  display.ApplyPending();

  EXPECT_EQ(w.file_progress.Position(), 3);
  EXPECT_EQ(w.file_progress.Max(), 30);
  EXPECT_EQ(w.total_progress.Position(), 5);
  EXPECT_EQ(w.total_progress.Max(), 200);
  EXPECT_EQ(w.lblStatus.Caption(), "s");
  EXPECT_EQ(w.downloadStatus.Caption(), "size");
  EXPECT_EQ(w.speedStatus.Caption(), "speed");
  // The taskbar saw the new position against the maximum in force before the report.
  EXPECT_EQ(host.taskbar->calls, std::vector<std::string>{"value 5/100"});

  // Applied items are lowered: a second apply changes nothing.
  w.file_progress.SetPosition(77);
  w.lblStatus.SetCaption("kept");
  display.ApplyPending();
  EXPECT_EQ(w.file_progress.Position(), 77);
  EXPECT_EQ(w.lblStatus.Caption(), "kept");
  EXPECT_EQ(host.taskbar->calls.size(), 1u);

  // Only raised items are applied; without a total position there is no taskbar call.
  display.report.SetSpeedText("");
  display.ApplyPending();
  EXPECT_EQ(w.speedStatus.Caption(), "");
  EXPECT_EQ(w.downloadStatus.Caption(), "size");
  EXPECT_EQ(host.taskbar->calls.size(), 1u);
}

TEST_F(RunDisplayTest, WithoutATaskbarInterfaceNothingIsCalled) {
  host.withTaskbar = false;
  std::unique_ptr<TDownloaderThread> withoutTaskbar = host.MakeRun("http://127.0.0.1:1/");
  RunDisplay& bare = withoutTaskbar->Display();
  bare.report.SetTotalPosition(9);
  bare.ApplyPending();
  bare.SetTaskbarState(platform::TBPF_NORMAL);
  EXPECT_EQ(host.window.total_progress.Position(), 9);
  EXPECT_TRUE(host.taskbar->calls.empty());
}

TEST_F(RunDisplayTest, ButtonsFollowTheRunsState) {
  for (bool enabled : {true, false}) {
    display.SetButtonsEnabled(enabled);
    EXPECT_EQ(host.window.StartBtn.Enabled(), enabled);
    EXPECT_EQ(host.window.FullCheckBtn.Enabled(), enabled);
  }
}

TEST_F(RunDisplayTest, StatusTextsComeFromTheCurrentLanguage) {
  EXPECT_EQ(display.Text(StatusTextId::DownloadingList), "Downloading updates list");
  EXPECT_EQ(display.Text(StatusTextId::Downloading), "Downloading ");
  EXPECT_EQ(display.Text(StatusTextId::CouldNotUpdate), "Could not update files");
  // A language switch replaces the lines the run reads.
  host.window.texts.Replace({"", "", "", "", "تحميل %s"});
  EXPECT_EQ(display.Text(StatusTextId::Downloading), "تحميل %s");
  EXPECT_EQ(display.Text(StatusTextId::DownloadingList), "");
}

TEST_F(RunDisplayTest, ShowStatusSetsTheTagNegatedWhenAPathFollows) {
  display.ShowStatus(StatusTextId::DownloadComplete);
  EXPECT_EQ(host.window.lblStatus.Tag(), StatusTag(StatusTextId::DownloadComplete));
  EXPECT_EQ(host.window.lblStatus.Caption(), "Download complete, You may start the game");
  display.ShowStatus(StatusTextId::Downloading, "data\\a.pak");
  EXPECT_EQ(host.window.lblStatus.Tag(), StatusTag(StatusTextId::Downloading, true));
  EXPECT_EQ(host.window.lblStatus.Caption(), "Downloading data/a.pak");  // shown with "/"
}

TEST_F(RunDisplayTest, TransferFailureNamesTheEntryAndWhy) {
  File entry;
  entry.path = "data\\big.pak";
  entry.size = 5;
  host.window.lblStatus.SetTag(StatusTag(StatusTextId::Downloading, true));
  run->ShowFailure(RunError::TransferFailed(&entry, "HTTP status 404"));

  auto boxes = host.desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Unable to download...");
  EXPECT_EQ(boxes[0].text, "data/big.pak\nHTTP status 404");
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Error);
  EXPECT_EQ(host.window.lblStatus.Tag(), StatusTag(StatusTextId::CouldNotUpdate));
  EXPECT_EQ(host.window.lblStatus.Caption(), "Could not update files");
}

TEST(SizeTextTest, UsesMegabytesOrGigabytesAndATruncatedPercentage) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t received, total;
    const char* text;
  } cases[] = {
      {1'500'000'000, 3'000'000'000, "1.5 GB of 3.0 GB (50%)"},
      {2'000'000, 8'000'000, "2 MB of 8 MB (25%)"},
      {1'000'000'000, 1'000'000'001, "1000 MB of 1.0 GB (99%)"},
      {0, 0, "0 MB of 0 MB (0%)"},
      // Sizes near the 64-bit limit: the share is computed without overflow.
      {kMax / 2, kMax, "4611686018.4 GB of 9223372036.9 GB (49%)"},
      {kMax, kMax, "9223372036.9 GB of 9223372036.9 GB (100%)"},
  };
  for (const Case& c : cases) EXPECT_EQ(SizeText(c.received, c.total), c.text);
}

}  // namespace
}  // namespace units
