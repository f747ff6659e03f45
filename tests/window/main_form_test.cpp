// The two layers as FormCreate builds them from the launcher's own resources, the first
// update run against a local server, languages, presses and the window's actions.
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Paths.h"
#include "tests/window/WindowFixture.h"
#include "Units/StatusText.h"
#include "window/PackContents.h"
#include "window/Settings.h"

namespace fs = std::filesystem;
using namespace window_test;
using window::TLauncherWindow;
using window::DefaultCommunityUrl;
using window::DefaultForumUrl;
using window::DefaultWebsiteUrl;

namespace {

class MainFormTest : public testing::Test {
 protected:
  MainFormTest() : previous_(fs::current_path()) {
    fs::current_path(install.Path());
    platform::SetLauncherFolder(install.Path().string() + "/");
  }
  ~MainFormTest() override {
    window_.reset();  // waits for a run still going
    fs::current_path(previous_);
    platform::SetLauncherFolder("");
  }

  // Builds the window over the launcher's resources with these settings.
  TLauncherWindow& Open(const StampedSettings& settings) { return Open(StampedResources(settings)); }
  TLauncherWindow& Open(std::vector<platform::Resource> resources) { return Open(std::move(resources), install.Path()); }
  TLauncherWindow& Open(std::vector<platform::Resource> resources, const fs::path& launcherFolder) {
    host_ = std::make_unique<RecordingHost>(std::move(resources), launcherFolder);
    boxesBefore_ = Recorder().Boxes().size();
    errorsBefore_ = Recorder().Errors().size();
    window_ = std::make_unique<TLauncherWindow>(LauncherDesign(), host_->host);
    return *window_;
  }
  std::vector<units::RecordingDesktop::Box> NewBoxes() const {
    auto all = Recorder().Boxes();
    return {all.begin() + static_cast<std::ptrdiff_t>(boxesBefore_), all.end()};
  }
  std::vector<std::string> NewErrors() const {
    auto all = Recorder().Errors();
    return {all.begin() + static_cast<std::ptrdiff_t>(errorsBefore_), all.end()};
  }
  // The two layers of the open window.
  window::TMainForm* MainForm() const { return window_->MainForm(); }
  window::TMainForm* MainFormFG() const { return window_->MainFormFG(); }
  bool RunEnded() { return PumpUntil([this] { return MainFormFG()->thread && MainFormFG()->thread->Finished(); }); }

  test_support::TempDir install;
  std::unique_ptr<RecordingHost> host_;
  std::unique_ptr<TLauncherWindow> window_;

 private:
  fs::path previous_;
  size_t boxesBefore_ = 0, errorsBefore_ = 0;
};

QRegion DesignRect(const char* name) {
  const window::ControlDesign* c = LauncherDesign().Find(name);
  EXPECT_NE(c, nullptr) << name;
  return c ? QRegion(c->left, c->top, c->width, c->height) : QRegion();
}

TEST_F(MainFormTest, BackgroundLayerHoldsThePremultipliedPictureAndNoControls) {
  Open(StampedSettings{});
  ASSERT_NE(MainForm(), nullptr);
  EXPECT_TRUE(MainForm()->Controls().empty());
  EXPECT_EQ(MainForm()->findChildren<QWidget*>().size(), 0);

  controls::TPngImage png;
  MainForm()->pack.GetImage(window::kBackgroundPicture, png);
  const QImage& layer = MainForm()->LayerPicture();
  ASSERT_EQ(layer.size(), QSize(png.Width(), png.Height()));
  EXPECT_EQ(MainForm()->size(), layer.size());
  for (int y = 0; y < png.Height(); y += 3) {
    for (int x = 0; x < png.Width(); x += 3) {
      const uint8_t* p = png.Scanline(y) + x * png.BytesPerPixel();
      const int a = png.HasAlpha() ? p[3] : 255;
      const QRgb got = reinterpret_cast<const QRgb*>(layer.constScanLine(y))[x];
      ASSERT_EQ(qAlpha(got), a);
      ASSERT_EQ(qRed(got), (p[0] * a + 127) / 255) << x << "," << y;
      ASSERT_EQ(qBlue(got), (p[2] * a + 127) / 255) << x << "," << y;
      ASSERT_EQ(MainForm()->Region().contains(QPoint(x, y)), a > 0) << x << "," << y;
    }
  }
}

TEST_F(MainFormTest, ForegroundRegionAndHitMaskFollowTheDesign) {
  Open(StampedSettings{});
  ASSERT_NE(MainFormFG(), nullptr);
  const QRegion& region = MainFormFG()->Region();
  // Panel1 is hidden, yet its place always belongs to the region.
  EXPECT_TRUE(MainFormFG()->Panel1->isHidden());
  EXPECT_EQ(region.intersected(DesignRect("Panel1")), DesignRect("Panel1"));
  // Labels and bars are wholly inside; hidden buttons outside the panel are not.
  for (const char* name : {"lblStatus", "downloadStatus", "speedStatus", "fileProgress", "totalProgress",
                           "file_progress", "total_progress"}) {
    EXPECT_EQ(region.intersected(DesignRect(name)), DesignRect(name)) << name;
  }
  for (const char* name : {"FbBtn", "AccountBtn"}) {
    EXPECT_TRUE(region.intersected(DesignRect(name)).isEmpty()) << name;
  }
  // An image button's fully transparent pixels are cut out, its opaque ones kept.
  for (controls::TImgBtn* button : {static_cast<controls::TImgBtn*>(MainFormFG()->CloseBtn),
                                    static_cast<controls::TImgBtn*>(MainFormFG()->StartBtn),
                                    static_cast<controls::TImgBtn*>(MainFormFG()->DiscordBtn)}) {
    const controls::TPngImage* png = button->Picture()->Png();
    ASSERT_NE(png, nullptr);
    for (int y = 0; y < png->Height(); ++y) {
      for (int x = 0; x < png->Width(); ++x) {
        const bool transparent = png->HasAlpha() && png->Scanline(y)[x * 4 + 3] == 0;
        const QPoint at = button->pos() + QPoint(x, y);
        if (MainFormFG()->Panel1->geometry().contains(at)) continue;
        ASSERT_EQ(region.contains(at), !transparent) << button->objectName().toStdString() << " " << x << "," << y;
      }
    }
  }
  // Nothing else belongs to the region: the top-left corner, for one.
  EXPECT_FALSE(region.contains(QPoint(1, 1)));

  // The hit mask: white over the five labels and two bars, black elsewhere.
  const QImage& mask = MainFormFG()->hitMask;
  ASSERT_EQ(mask.size(), QSize(849, 645));
  QRegion white;
  for (const char* name : {"lblStatus", "downloadStatus", "speedStatus", "fileProgress", "totalProgress",
                           "file_progress", "total_progress"}) {
    white += DesignRect(name);
  }
  for (int y = 0; y < mask.height(); y += 2) {
    for (int x = 0; x < mask.width(); x += 2) {
      ASSERT_EQ(mask.constScanLine(y)[x] != 0, white.contains(QPoint(x, y))) << x << "," << y;
    }
  }
  // The window shows the background's visible pixels and the foreground's region.
  EXPECT_EQ(window_->mask(), MainForm()->Region().united(region));
}

TEST_F(MainFormTest, CaptionsAfterApplyLanguageAndTheFirstRunUpdatesTheFolder) {
  PublishedGame game;
  StampedSettings s;
  s.address = game.Address();
  Open(s);
  // Before the run reports anything: the English texts of the design's Tags.
  EXPECT_EQ(MainFormFG()->fileProgress->CaptionText(), "File Progress");
  EXPECT_EQ(MainFormFG()->totalProgress->CaptionText(), "Total Progress");
  EXPECT_EQ(MainFormFG()->lblStatus->font().family(), "Caladea");
  EXPECT_EQ(MainFormFG()->texts.Count(), 18u);
  EXPECT_FALSE(MainFormFG()->StartBtn->Enabled());
  EXPECT_FALSE(MainFormFG()->FullCheckBtn->Enabled());
  EXPECT_FALSE(MainFormFG()->browser->isVisible());

  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(MainFormFG()->StartBtn->Enabled());
  EXPECT_TRUE(MainFormFG()->FullCheckBtn->Enabled());
  EXPECT_EQ(MainFormFG()->lblStatus->CaptionText(), "Download complete, You may start the game");
  EXPECT_EQ(install.Read("data/notes.txt"), "a small file\n");
  EXPECT_TRUE(fs::exists(install.Path() / "bin/data.dat"));
  EXPECT_TRUE(NewBoxes().empty());
}

TEST_F(MainFormTest, StartButtonKeepsItsFrameSizeWhenARefusedRunEndsBeforeTheFirstTick) {
  StampedSettings s;
  s.address = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/";
  Open(s);
  window::TLookButton* start = MainFormFG()->StartBtn;
  EXPECT_EQ(start->size(), QSize(158, 36));
  ASSERT_EQ(start->UpFrames().size(), 48u);
  // Enabling before the timer has ticked shows a frame, not the whole strip.
  start->SetEnabled(true);
  EXPECT_EQ(start->size(), QSize(158, 36));
  EXPECT_EQ(start->Picture()->Height(), 36);

  ASSERT_TRUE(RunEnded());
  ASSERT_TRUE(PumpUntil([&] { return start->Enabled(); }));
  EXPECT_EQ(start->size(), QSize(158, 36));
  // Let the animation run a while: still a 158 × 36 button, and no dimension box.
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(start->size(), QSize(158, 36));
  std::vector<units::RecordingDesktop::Box> boxes = NewBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Unable to download...");
  EXPECT_EQ(MainFormFG()->lblStatus->CaptionText(), "Could not update files");
}

TEST_F(MainFormTest, LanguageSwitchDuringARunKeepsThePathAfterTheDownloadingText) {
  // A list that never comes keeps the run going while the language changes.
  test_support::TestServer::Options options;
  options.scriptJson = R"({"routes": {"/files.xml": {"delay": 3, "status": 404}}})";
  test_support::TestServer server(options);
  StampedSettings s;
  s.address = server.Url("/");
  Open(s);
  window::TMainForm& fg = *MainFormFG();
  ASSERT_TRUE(PumpUntil([&] { return fg.lblStatus->CaptionText() == "Downloading updates list"; }));

  // The run shows text 4 followed by a path, with the Tag negated.
  fg.lblStatus->SetTag(-static_cast<int>(units::StatusTextId::Downloading));
  fg.lblStatus->SetCaptionText("Downloading data\\maps\\map 1.txt");
  fg.secondlangBtnClick(fg.secondlangBtn);
  EXPECT_EQ(fg.langBase, window::kLanguageBlockStep);
  EXPECT_EQ(fg.lblStatus->CaptionText(), QString::fromUtf8("تحميل %s") + "data\\maps\\map 1.txt");
  EXPECT_EQ(fg.texts.Line(static_cast<size_t>(units::StatusTextId::Downloading)), "تحميل %s");
  EXPECT_EQ(fg.fileProgress->CaptionText(), QString::fromUtf8("حميل"));
  // The disabled Start button shows the second language's disabled picture at once.
  controls::TPngImage disabled;
  fg.pack.GetImage(window::kLanguageBlockStep + window::kStartDisabled, disabled);
  const QImage shown = fg.StartBtn->Picture()->Png()->Image();
  if (fg.StartBtn->DisFrames().empty()) {
    EXPECT_EQ(shown, disabled.Image());
  } else {
    EXPECT_EQ(fg.StartBtn->DisFrames()[0]->Png()->Image(), disabled.Image().copy(0, 0, 158, 36));
  }
  EXPECT_EQ(fg.StartBtn->size(), QSize(158, 36));

  // The same language again changes nothing; back to English keeps the path too.
  fg.secondlangBtnClick(fg.secondlangBtn);
  EXPECT_EQ(fg.langBase, window::kLanguageBlockStep);
  fg.engBtnClick(fg.engBtn);
  EXPECT_EQ(fg.lblStatus->CaptionText(), "Downloading data\\maps\\map 1.txt");
  EXPECT_EQ(fg.totalProgress->CaptionText(), "Total Progress");
  EXPECT_TRUE(NewErrors().empty());
}

TEST_F(MainFormTest, ShortLanguageBlockIsAnErrorThatSkipsTheRestOfCreation) {
  std::vector<platform::Resource> resources = StampedResources(StampedSettings{});
  // English block of 12 texts: text 12 is missing.
  std::erase_if(resources, [](const platform::Resource& r) {
    return r.type == platform::ResourceType::StringTable && r.name.IsInteger() && r.name.Id() >= 12 &&
           r.name.Id() < 100;
  });
  Open(resources);
  std::vector<std::string> errors = NewErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "List index out of bounds (12)");
  // The handler stopped there: no region, no hit mask, no run; the window still exists.
  EXPECT_TRUE(MainFormFG()->Region().isEmpty());
  EXPECT_TRUE(MainFormFG()->hitMask.isNull());
  EXPECT_EQ(MainFormFG()->thread, nullptr);
  EXPECT_EQ(MainFormFG()->texts.Count(), 12u);
}

TEST_F(MainFormTest, TagBeyondTheBlockOnASwitchIsShownAndReadsNothingPastTheList) {
  Open(StampedSettings{});
  ASSERT_TRUE(RunEnded());
  window::TMainForm& fg = *MainFormFG();
  fg.lblStatus->SetTag(40);  // beyond the 18 texts of either block
  // Through the button's click handler, as a player would switch.
  QTest::mouseClick(fg.secondlangBtn, Qt::LeftButton);  // hidden and disabled: nothing
  EXPECT_EQ(fg.langBase, 0);
  fg.secondlangBtn->SetEnabled(true);
  fg.secondlangBtn->show();
  QTest::mouseClick(fg.secondlangBtn, Qt::LeftButton);
  std::vector<std::string> errors = NewErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "List index out of bounds (40)");
}

TEST_F(MainFormTest, PressesDragByLabelsAndBackgroundButReachTheButtons) {
  Open(StampedSettings{});
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  QWindow* handle = window_->windowHandle();
  window::TMainForm& fg = *MainFormFG();

  auto drag = [&](QPoint from) {
    const QPoint before = window_->pos();
    QTest::mousePress(handle, Qt::LeftButton, {}, from);
    QTest::mouseMove(handle, from + QPoint(30, 20));
    // A window that followed the pointer has it at the same place of its own again.
    const QPoint at = window_->pos() == before ? from + QPoint(30, 20) : from;
    QTest::mouseRelease(handle, Qt::LeftButton, {}, at);
    return window_->pos() - before;
  };
  // By the status label: the window follows.
  EXPECT_EQ(drag(fg.lblStatus->geometry().center()), QPoint(30, 20));
  EXPECT_TRUE(window_->DragFromForeground());
  // By the background, away from every control.
  EXPECT_EQ(drag(QPoint(400, 300)), QPoint(30, 20));
  EXPECT_FALSE(window_->DragFromForeground());
  // A press on the minimise button reaches it and does not move the window.
  const QPoint minCentre = fg.MinBtn->geometry().center();
  EXPECT_EQ(drag(minCentre), QPoint(0, 0));
  // A fully transparent pixel of a button falls through to the background layer.
  const controls::TPngImage* png = fg.CloseBtn->Picture()->Png();
  ASSERT_NE(png, nullptr);
  std::optional<QPoint> hole;
  for (int y = 0; y < png->Height() && !hole; ++y) {
    for (int x = 0; x < png->Width() && !hole; ++x) {
      if (png->HasAlpha() && png->Scanline(y)[x * 4 + 3] == 0) hole = fg.CloseBtn->pos() + QPoint(x, y);
    }
  }
  if (hole && MainForm()->Region().contains(*hole)) {
    EXPECT_EQ(drag(*hole), QPoint(30, 20));
    EXPECT_TRUE(Recorder().Closed() == false);
  }
}

TEST_F(MainFormTest, MinimiseMinimisesAndCloseEndsTheWindow) {
  Open(StampedSettings{});
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  MainFormFG()->MinBtnClick(MainFormFG()->MinBtn);
  EXPECT_TRUE(window_->isMinimized());
  // Closing in every phase of a run: close_test.cpp.
  QTest::mouseClick(MainFormFG()->CloseBtn, Qt::LeftButton);
  EXPECT_TRUE(window_->Stopping());
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(MainFormTest, FullCheckStartsANewRunThatHashesEveryFile) {
  PublishedGame game;
  StampedSettings s;
  s.address = game.Address();
  Open(s);
  ASSERT_TRUE(RunEnded());
  ASSERT_TRUE(MainFormFG()->FullCheckBtn->Enabled());
  // Spoil a file that the quick check would not look at: same size, same time.
  const fs::path notes = install.Path() / "data/notes.txt";
  const auto time = fs::last_write_time(notes);
  install.Write("data/notes.txt", "A SMALL FILE\n");
  fs::last_write_time(notes, time);

  EXPECT_FALSE(MainFormFG()->thread->Settings().fullCheck);
  QTest::mouseClick(MainFormFG()->FullCheckBtn, Qt::LeftButton);
  EXPECT_FALSE(MainFormFG()->StartBtn->Enabled());
  EXPECT_FALSE(MainFormFG()->FullCheckBtn->Enabled());
  ASSERT_NE(MainFormFG()->thread.get(), nullptr);
  EXPECT_TRUE(MainFormFG()->thread->Settings().fullCheck);
  ASSERT_TRUE(RunEnded());
  ASSERT_TRUE(PumpUntil([this] { return MainFormFG()->StartBtn->Enabled(); }));
  EXPECT_EQ(install.Read("data/notes.txt"), "a small file\n");
}

TEST_F(MainFormTest, LinkButtonsOpenTheStampedAddressesOrTheDefaults) {
  Open(StampedSettings{});
  window::TMainForm& fg = *MainFormFG();
  for (auto* button : {fg.ForumBtn, fg.WebsiteBtn, fg.DiscordBtn}) QTest::mouseClick(button, Qt::LeftButton);
  fg.FbBtnClick(fg.FbBtn);
  fg.AccountBtnClick(fg.AccountBtn);
  EXPECT_EQ(host_->openedUrls, (std::vector<QString>{QString::fromStdU16String(DefaultForumUrl),
                                                     QString::fromStdU16String(DefaultWebsiteUrl),
                                                     QString::fromStdU16String(DefaultCommunityUrl)}));
  window_.reset();

  StampedSettings s;
  s.links = {"https://forum.example/panel/login", "https://site.example/", "https://chat.example/invite"};
  Open(s);
  for (auto* button : {MainFormFG()->DiscordBtn, MainFormFG()->ForumBtn}) QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(host_->openedUrls,
            (std::vector<QString>{"https://chat.example/invite", "https://forum.example/panel/login"}));
}

TEST_F(MainFormTest, BrowserAreaOpensNavigationsOutsideOnceADocumentCompleted) {
  Open(StampedSettings{});
  window::TMainForm& fg = *MainFormFG();
  window::TWebBrowser& browser = *fg.browser;
  EXPECT_EQ(browser.geometry(), fg.Panel1->geometry());
  // Before a document has completed, navigations proceed in the area.
  EXPECT_TRUE(browser.FireBeforeNavigate2("https://news.example/"));
  EXPECT_TRUE(browser.FireNewWindow2());
  browser.FireDocumentComplete("https://news.example/", window::TWebBrowser::Interactive);
  EXPECT_FALSE(fg.browserReady);
  EXPECT_TRUE(browser.isHidden());
  browser.FireDocumentComplete("https://news.example/", window::TWebBrowser::Complete);
  EXPECT_TRUE(fg.browserReady);
  EXPECT_FALSE(browser.isHidden());
  // From then on: navigations go to the desktop's browser, new windows become a box.
  EXPECT_FALSE(browser.FireBeforeNavigate2("https://news.example/more"));
  EXPECT_EQ(host_->openedUrls, std::vector<QString>{"https://news.example/more"});
  EXPECT_FALSE(browser.FireNewWindow2());
  std::vector<units::RecordingDesktop::Box> boxes = NewBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "NewWindow2");
  EXPECT_EQ(boxes[0].text, "https://news.example/");
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Information);
}

TEST_F(MainFormTest, ShortcutIsMadeOnlyWhenTheSettingsAskForIt) {
  StampedSettings s;
  s.shortcutName = "Brindlemoor";
  Open(s);
  EXPECT_TRUE(host_->shortcuts.empty());
  window_.reset();
  s.makeShortcut = true;
  Open(s);
  ASSERT_EQ(host_->shortcuts.size(), 1u);
  EXPECT_EQ(host_->shortcuts[0].name, "Brindlemoor");
  EXPECT_EQ(host_->shortcuts[0].target, (install.Path() / "launcher").string());
  EXPECT_EQ(host_->shortcuts[0].folder, install.Path().string() + "/");
  EXPECT_EQ(host_->shortcuts[0].description, "Play Brindlemoor");
  EXPECT_TRUE(host_->shortcuts[0].iconPng.starts_with("\x89PNG")) << "the icon from the pack";
}

TEST_F(MainFormTest, StartRunsTheGameInTheLauncherFolderAndCloses) {
  struct Case {
    const char* folder;    // the launcher's folder below the test folder
    const char* gamePath;  // as stamped
    const char* script;    // the game's file below the launcher's folder; null: none
  };
  const Case cases[] = {
      {"plain", "bin\\game.sh", "bin/game.sh"},
      {"My Games/Brindle moor", "bin\\game folder\\start game.sh", "bin/game folder/start game.sh"},
      {"itself", "launcher", nullptr},
  };
  for (const Case& c : cases) {
    const fs::path folder = install.Path() / c.folder;
    fs::create_directories(folder);
    install.Write(fs::path(c.folder) / "launcher", "the launcher's own file");
    if (c.script) {
      // Written without the execute permission, as the update writes every file.
      install.Write(fs::path(c.folder) / c.script, "#!/bin/sh\necho \"started in $PWD with $# arguments\" > marker.txt\n");
    }
    StampedSettings s;
    s.gamePath = c.gamePath;
    Open(StampedResources(s), folder);
    window_->show();
    QTest::mouseClick(MainFormFG()->StartBtn, Qt::LeftButton);  // disabled while the run works: nothing
    EXPECT_TRUE(window_->isVisible()) << c.folder;
    ASSERT_TRUE(RunEnded()) << c.folder;
    ASSERT_TRUE(PumpUntil([this] { return MainFormFG()->StartBtn->Enabled(); })) << c.folder;
    QTest::mouseClick(MainFormFG()->StartBtn, Qt::LeftButton);
    EXPECT_FALSE(window_->isVisible()) << c.folder << ": Start closes the launcher";
    if (c.script) {
      const fs::path marker = folder / "marker.txt";
      EXPECT_TRUE(PumpUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, std::chrono::seconds(10)))
          << c.folder;
      EXPECT_EQ(install.Read(fs::path(c.folder) / "marker.txt"),
                "started in " + fs::canonical(folder).string() + " with 0 arguments\n");
    } else {
      PumpUntil([] { return false; }, std::chrono::milliseconds(300));
      EXPECT_EQ(install.Read(fs::path(c.folder) / "launcher"), "the launcher's own file");
      EXPECT_FALSE(fs::exists(folder / "marker.txt"));
    }
    window_.reset();
  }
}

}  // namespace
