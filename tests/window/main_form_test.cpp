// The two layers as FormCreate builds them from the launcher's own resources, the first
// update run against a local server, languages, presses and the window's actions.
#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Paths.h"
#include "tests/support/Bytes.h"
#include "tests/window/WindowFixture.h"
#include "Units/run/StatusText.h"
#include "window/Branding.h"
#include "window/LanguageChoice.h"
#include "window/LayerShape.h"
#include "window/PackContents.h"
#include "window/Settings.h"
#include "window/actions/OpenAddress.h"

namespace fs = std::filesystem;
using namespace window_test;
using window::TLauncherWindow;

namespace {

class MainFormTest : public WindowInInstall {
 protected:
  // Builds the window over the launcher's resources with these settings.
  TLauncherWindow& Open(const StampedSettings& settings) { return Open(StampedResources(settings)); }
  TLauncherWindow& Open(std::vector<platform::Resource> resources) { return Open(std::move(resources), install.Path()); }
  TLauncherWindow& Open(std::vector<platform::Resource> resources, const fs::path& launcherFolder) {
    boxesBefore_ = Recorder().Boxes().size();
    errorsBefore_ = Recorder().Errors().size();
    return WindowInInstall::Open(std::move(resources), launcherFolder);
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
  bool RunEnded() { return PumpUntil([this] { return MainFormFG()->Run() && MainFormFG()->Run()->Finished(); }); }

 private:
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
  MainForm()->Pack().GetImage(window::kBackgroundPicture, png);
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
  StampedSettings links;
  links.links = {"https://forum.example/", "https://site.example/", "https://chat.example/"};
  Open(links);
  ASSERT_NE(MainFormFG(), nullptr);
  const QRegion& region = MainFormFG()->Region();
  // Labels and bars are wholly inside; hidden controls are not, the browser area's panel
  // included.
  EXPECT_TRUE(MainFormFG()->Panel1->isHidden());
  for (const char* name : {"lblStatus", "downloadStatus", "speedStatus", "fileProgress", "totalProgress",
                           "file_progress", "total_progress"}) {
    EXPECT_EQ(region.intersected(DesignRect(name)), DesignRect(name)) << name;
  }
  for (const char* name : {"FbBtn", "AccountBtn", "Panel1"}) {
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
        ASSERT_EQ(region.contains(at), !transparent) << button->objectName().toStdString() << " " << x << "," << y;
      }
    }
  }
  // Nothing else belongs to the region: the top-left corner, for one.
  EXPECT_FALSE(region.contains(QPoint(1, 1)));

  // The hit mask: white over the five labels and two bars, black elsewhere.
  const QImage& mask = MainFormFG()->HitMask();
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

// The window's shape is its picture: with the stored design every control lies on
// opaque pixels of the background, so a pixel belongs to the mask exactly when the
// background picture shows it, with a compositor (alpha above 0) and without one (alpha
// at the threshold or above, painted opaque in its own colour).
TEST_F(MainFormTest, WindowMaskIsThePicturesShownPixelsAtEveryPixel) {
  for (const bool blends : {true, false}) {
    SCOPED_TRACE(blends ? "compositor" : "no compositor");
    window_.reset();
    host_ = std::make_unique<RecordingHost>(StampedResources(StampedSettings{}), install.Path());
    host_->host.desktopBlends = blends;
    window_ = std::make_unique<TLauncherWindow>(LauncherDesign(), host_->host);
    ASSERT_NE(MainFormFG(), nullptr);

    controls::TPngImage png;
    MainForm()->Pack().GetImage(window::kBackgroundPicture, png);
    ASSERT_TRUE(png.HasAlpha());
    ASSERT_EQ(window_->size(), QSize(png.Width(), png.Height()));
    const QRegion mask = window_->mask();
    const QImage& shown = MainForm()->LayerPicture();
    int cut = 0, halfShown = 0;
    for (int y = 0; y < png.Height(); ++y) {
      for (int x = 0; x < png.Width(); ++x) {
        const uint8_t* p = png.Scanline(y) + x * 4;
        const int alpha = p[3];
        const bool visible = blends ? alpha > 0 : alpha >= window::kAlphaThreshold;
        ASSERT_EQ(mask.contains(QPoint(x, y)), visible) << x << "," << y << " alpha " << alpha;
        if (!blends && visible) {
          ASSERT_EQ(reinterpret_cast<const QRgb*>(shown.constScanLine(y))[x], qRgba(p[0], p[1], p[2], 255))
              << x << "," << y;
        }
        cut += alpha > 0 && !visible;
        halfShown += visible && alpha < 255;
      }
    }
    // The picture has soft edges on both sides of the threshold, so the cases above ran.
    EXPECT_GT(halfShown, 0);
    EXPECT_EQ(cut > 0, !blends);
  }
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
  EXPECT_EQ(MainFormFG()->Texts().Count(), 18u);
  EXPECT_FALSE(MainFormFG()->StartBtn->Enabled());
  EXPECT_FALSE(MainFormFG()->FullCheckBtn->Enabled());
  EXPECT_FALSE(MainFormFG()->Browser()->isVisible());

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

// A run that updated the folder leaves both bars full and the exit code 0; one that
// failed leaves them empty beside "Could not update files", and the launcher then exits
// with 1, also through its close button.
TEST_F(MainFormTest, FailedRunLeavesTheBarsEmptyAndMakesTheExitCodeOne) {
  for (bool serverThere : {true, false}) {
    SCOPED_TRACE(serverThere);
    std::unique_ptr<PublishedGame> game;
    StampedSettings s;
    if (serverThere) {
      game = std::make_unique<PublishedGame>();
      s.address = game->Address();
    } else {
      s.address = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/";
    }
    Open(s);
    ASSERT_TRUE(RunEnded());
    ASSERT_TRUE(PumpUntil([this] { return MainFormFG()->FullCheckBtn->Enabled(); }));
    const int64_t expected = serverThere ? 1 : 0;
    for (controls::TALProgressBar* bar : {MainFormFG()->file_progress, MainFormFG()->total_progress}) {
      EXPECT_EQ(bar->Position(), expected);
      EXPECT_EQ(bar->Max(), 1);
    }
    EXPECT_EQ(MainFormFG()->lblStatus->CaptionText(), serverThere ? "Download complete, You may start the game"
                                                                  : "Could not update files");
    EXPECT_EQ(window_->ExitCode(), serverThere ? 0 : 1);
    // The close button stops the window with its exit code.
    QTest::mouseClick(MainFormFG()->CloseBtn, Qt::LeftButton);
    EXPECT_TRUE(window_->Stopping());
    EXPECT_EQ(window_->StopExitCode(), serverThere ? 0 : 1);
    window_.reset();
  }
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
  EXPECT_EQ(fg.LangBase(), window::kLanguageBlockStep);
  EXPECT_EQ(fg.lblStatus->CaptionText(), QString::fromUtf8("تحميل %s") + "data\\maps\\map 1.txt");
  EXPECT_EQ(fg.Texts().Line(static_cast<size_t>(units::StatusTextId::Downloading)), "تحميل %s");
  EXPECT_EQ(fg.fileProgress->CaptionText(), QString::fromUtf8("حميل"));
  // The disabled Start button shows the second language's disabled picture at once.
  controls::TPngImage disabled;
  fg.Pack().GetImage(window::kLanguageBlockStep + window::kStartDisabled, disabled);
  const QImage shown = fg.StartBtn->Picture()->Png()->Image();
  if (fg.StartBtn->DisFrames().empty()) {
    EXPECT_EQ(shown, disabled.Image());
  } else {
    EXPECT_EQ(fg.StartBtn->DisFrames()[0]->Png()->Image(), disabled.Image().copy(0, 0, 158, 36));
  }
  EXPECT_EQ(fg.StartBtn->size(), QSize(158, 36));

  // The same language again changes nothing; back to English keeps the path too.
  fg.secondlangBtnClick(fg.secondlangBtn);
  EXPECT_EQ(fg.LangBase(), window::kLanguageBlockStep);
  fg.engBtnClick(fg.engBtn);
  EXPECT_EQ(fg.lblStatus->CaptionText(), "Downloading data\\maps\\map 1.txt");
  EXPECT_EQ(fg.totalProgress->CaptionText(), "Total Progress");
  EXPECT_TRUE(NewErrors().empty());
}

// An address without its final "/" cannot name the list: the start fails with the run's
// box before anything is made (no shortcut, no foreground, no run), and the box is the
// program entry's to show, as every start-up box is; nothing ends the process here.
TEST_F(MainFormTest, AddressWithoutItsSlashFailsTheStartBeforeAnythingIsMade) {
  StampedSettings s = AddressedTo("http://127.0.0.1:1/game");
  s.makeShortcut = true;
  s.shortcutName = "Brindlemoor";
  Open(s);
  ASSERT_TRUE(window_->StartupFailed().has_value());
  EXPECT_EQ(window_->StartupFailed()->boxText, "Address is not ending with \"/\"! (Did you use Stampwright?)");
  EXPECT_EQ(window_->StartupFailed()->boxCaption, "Error");
  EXPECT_EQ(MainFormFG(), nullptr);
  EXPECT_TRUE(host_->shortcuts.empty());
  EXPECT_TRUE(NewBoxes().empty()) << "the window shows no box of its own";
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
  EXPECT_TRUE(MainFormFG()->HitMask().isNull());
  EXPECT_EQ(MainFormFG()->Run(), nullptr);
  EXPECT_EQ(MainFormFG()->Texts().Count(), 12u);
}

TEST_F(MainFormTest, TagBeyondTheBlockOnASwitchIsShownAndReadsNothingPastTheList) {
  Open(StampedSettings{});
  ASSERT_TRUE(RunEnded());
  window::TMainForm& fg = *MainFormFG();
  fg.lblStatus->SetTag(40);  // beyond the 18 texts of either block
  // Through the button's click handler, as a player would switch.
  QTest::mouseClick(fg.secondlangBtn, Qt::LeftButton);
  std::vector<std::string> errors = NewErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "List index out of bounds (40)");
  // A switch that failed is not remembered for the next start.
  EXPECT_FALSE(fs::exists(window::LanguageChoicePath(install.Path().string(), "bin\\game.sh")));
}

TEST_F(MainFormTest, PressesDragByLabelsAndBackgroundButReachTheButtons) {
  StampedSettings stamped;
  stamped.links = {"https://forum.example/", "", ""};  // the forum button shows
  Open(stamped);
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
  // A fully transparent pixel of a round link button lies on opaque background: a press
  // there falls through the button to the background layer and drags; a press on its
  // opaque middle clicks it.
  const controls::TPngImage* png = fg.ForumBtn->Picture()->Png();
  ASSERT_NE(png, nullptr);
  ASSERT_TRUE(png->HasAlpha());
  ASSERT_EQ(png->Scanline(0)[3], 0) << "the forum button's corner is expected to be transparent";
  const QPoint corner = fg.ForumBtn->pos();
  ASSERT_TRUE(MainForm()->Region().contains(corner));
  EXPECT_EQ(drag(corner), QPoint(30, 20));
  EXPECT_FALSE(window_->DragFromForeground());
  EXPECT_TRUE(host_->openedUrls.empty());
  EXPECT_EQ(drag(fg.ForumBtn->geometry().center()), QPoint(0, 0));
  QTest::mouseClick(handle, Qt::LeftButton, {}, fg.ForumBtn->geometry().center());
  EXPECT_EQ(host_->openedUrls.size(), 1u);
  // The same click on the transparent corner opens nothing.
  QTest::mouseClick(handle, Qt::LeftButton, {}, corner);
  EXPECT_EQ(host_->openedUrls.size(), 1u);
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

  EXPECT_FALSE(MainFormFG()->Run()->Settings().fullCheck);
  QTest::mouseClick(MainFormFG()->FullCheckBtn, Qt::LeftButton);
  EXPECT_FALSE(MainFormFG()->StartBtn->Enabled());
  EXPECT_FALSE(MainFormFG()->FullCheckBtn->Enabled());
  ASSERT_NE(MainFormFG()->Run(), nullptr);
  EXPECT_TRUE(MainFormFG()->Run()->Settings().fullCheck);
  ASSERT_TRUE(RunEnded());
  ASSERT_TRUE(PumpUntil([this] { return MainFormFG()->StartBtn->Enabled(); }));
  EXPECT_EQ(install.Read("data/notes.txt"), "a small file\n");
}

TEST_F(MainFormTest, LinkButtonsOpenTheStampedAddressesAndUnsetOnesAreHidden) {
  struct Case {
    std::vector<std::string> links;  // forum, website, community as stamped
    std::vector<bool> shown;
  };
  const Case cases[] = {
      {{}, {false, false, false}},
      {{"https://forum.example/panel/login", "", "https://chat.example/invite"}, {true, false, true}},
      {{"https://forum.example/", "https://site.example/", "https://chat.example/"}, {true, true, true}},
  };
  for (const Case& c : cases) {
    StampedSettings s;
    s.links = c.links;
    Open(s);
    window::TMainForm& fg = *MainFormFG();
    window::TLookButton* buttons[] = {fg.ForumBtn, fg.WebsiteBtn, fg.DiscordBtn};
    std::vector<QString> expected;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(buttons[i]->objectName().toStdString());
      EXPECT_EQ(!buttons[i]->isHidden(), c.shown[i]);
      // A hidden button is no part of the window's shape either.
      EXPECT_EQ(fg.Region().intersects(buttons[i]->geometry()), c.shown[i]);
      if (c.shown[i]) {
        const QString address = QString::fromStdString(c.links[i]);
        EXPECT_TRUE(buttons[i]->toolTip().startsWith(buttons[i]->accessibleName() + "\n")) << buttons[i]->toolTip().toStdString();
        EXPECT_TRUE(buttons[i]->toolTip().endsWith(address));
        QTest::mouseClick(buttons[i], Qt::LeftButton);
        expected.push_back(address);
      } else {
        EXPECT_TRUE(buttons[i]->toolTip().isEmpty());
      }
    }
    // Their handlers open nothing for an unset address, nor do the two hidden buttons'.
    fg.ForumBtnClick(fg.ForumBtn);
    if (c.shown[0]) expected.push_back(QString::fromStdString(c.links[0]));
    fg.FbBtnClick(fg.FbBtn);
    fg.AccountBtnClick(fg.AccountBtn);
    EXPECT_EQ(host_->openedUrls, expected);
    EXPECT_TRUE(NewBoxes().empty());
    window_.reset();
  }
}

TEST_F(MainFormTest, ALinkNoBrowserCanOpenGetsABox) {
  StampedSettings s;
  s.links = {"https://forum.example/panel/login", "https://site.example/", "https://chat.example/invite"};
  Open(s);
  host_->browserOpens = false;
  QTest::mouseClick(MainFormFG()->WebsiteBtn, Qt::LeftButton);
  std::vector<units::RecordingDesktop::Box> boxes;
  for (const auto& box : NewBoxes()) {
    if (box.caption == window::kOpenLinkCaption) boxes.push_back(box);
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, std::string("https://site.example/\n") + window::kNoBrowserText);
}

TEST_F(MainFormTest, BrowserAreaOpensNavigationsOutsideOnceADocumentCompleted) {
  Open(StampedSettings{});
  window::TMainForm& fg = *MainFormFG();
  window::TWebBrowser& browser = *fg.Browser();
  EXPECT_EQ(browser.geometry(), fg.Panel1->geometry());
  // Before a document has completed, navigations proceed in the area.
  EXPECT_TRUE(browser.FireBeforeNavigate2("https://news.example/"));
  EXPECT_TRUE(browser.FireNewWindow2());
  browser.FireDocumentComplete("https://news.example/", window::TWebBrowser::Interactive);
  EXPECT_FALSE(fg.BrowserReady());
  EXPECT_TRUE(browser.isHidden());
  const QRegion area(browser.geometry());
  EXPECT_NE(window_->mask().intersected(area), area);
  browser.FireDocumentComplete("https://news.example/", window::TWebBrowser::Complete);
  EXPECT_TRUE(fg.BrowserReady());
  EXPECT_FALSE(browser.isHidden());
  // The area shows now, so the window's shape takes it in.
  EXPECT_EQ(window_->mask().intersected(area), area);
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

namespace {

// PATH for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : previous_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", previous_.c_str(), 1); }

 private:
  std::string previous_;
};

TEST_F(MainFormTest, StartThatCannotStartTheGameSaysWhyAndTheLauncherStays) {
  PublishedGame game;
  struct Case {
    const char* gamePath;                                  // as stamped
    std::function<void(const fs::path& folder)> prepare;  // after the update
    const char* onDisk;
    const char* reason;
  };
  const Case cases[] = {
      {"bin\\not delivered.sh", [](const fs::path&) {}, "bin/not delivered.sh", window::kGameNotInstalled},
      // A file whose mode cannot be changed, as on a read-only file system.
      {"bin\\fixed", [](const fs::path& folder) { fs::create_symlink("/proc/self/environ", folder / "bin/fixed"); },
       "bin/fixed", window::kGameNotExecutable},
      {"bin\\Game.exe",
       [](const fs::path& folder) { test_support::WriteFile(folder / "bin/Game.exe", "MZ"); },
       "bin/Game.exe", window::kGameNeedsWine},
  };
  const ScopedPath no_wine("/nonexistent");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gamePath);
    StampedSettings s;
    s.address = game.Address();
    s.gamePath = c.gamePath;
    Open(s);
    window_->show();
    ASSERT_TRUE(RunEnded());
    ASSERT_TRUE(PumpUntil([this] { return MainFormFG()->StartBtn->Enabled(); }));
    c.prepare(install.Path());
    QTest::mouseClick(MainFormFG()->StartBtn, Qt::LeftButton);
    std::vector<units::RecordingDesktop::Box> started;
    for (const auto& box : NewBoxes()) {
      if (box.caption == window::kGameStartCaption) started.push_back(box);
    }
    ASSERT_EQ(started.size(), 1u);
    const std::string path = (fs::absolute(install.Path()) / c.onDisk).string();
    EXPECT_TRUE(started[0].text.starts_with(path + "\n" + c.reason)) << started[0].text;
    EXPECT_EQ(started[0].icon, platform::MbIcon::Error);
    EXPECT_TRUE(window_->isVisible()) << "the launcher stays open";
    EXPECT_TRUE(MainFormFG()->StartBtn->Enabled());
    window_.reset();
    fs::remove_all(install.Path() / "bin");
  }
}

}  // namespace

namespace {

TEST_F(MainFormTest, KeyboardReachesTheVisibleButtonsAndStartTakesTheFocus) {
  PublishedGame game;
  StampedSettings s;
  s.address = game.Address();
  s.links = {"https://forum.example/", "", "https://chat.example/"};  // no website: hidden
  Open(s);
  window_->show();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  window::TMainForm& fg = *MainFormFG();
  ASSERT_TRUE(RunEnded());
  ASSERT_TRUE(PumpUntil([&] { return fg.StartBtn->Enabled(); }));
  EXPECT_EQ(QApplication::focusWidget(), fg.StartBtn) << "Start takes the focus once it is enabled";

  // Tab visits the visible, enabled buttons and comes back round.
  std::vector<QString> visited;
  for (int i = 0; i < 9; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "(none)");
  }
  EXPECT_EQ(visited, (std::vector<QString>{"FullCheckBtn", "ForumBtn", "DiscordBtn", "engBtn", "secondlangBtn", "MinBtn",
                                           "CloseBtn", "StartBtn", "FullCheckBtn"}));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), fg.StartBtn);

  // Space and Return press the focused button.
  fg.ForumBtn->setFocus(Qt::TabFocusReason);
  QTest::keyClick(fg.ForumBtn, Qt::Key_Space);
  EXPECT_EQ(host_->openedUrls, std::vector<QString>{"https://forum.example/"});
  fg.FullCheckBtn->setFocus(Qt::TabFocusReason);
  QTest::keyClick(fg.FullCheckBtn, Qt::Key_Return);
  ASSERT_NE(fg.Run(), nullptr);
  EXPECT_TRUE(fg.Run()->Settings().fullCheck) << "Return pressed Full check";
  EXPECT_FALSE(fg.StartBtn->Enabled());
  ASSERT_TRUE(RunEnded());
  ASSERT_TRUE(PumpUntil([&] { return fg.StartBtn->Enabled(); }));
  EXPECT_EQ(QApplication::focusWidget(), fg.StartBtn);
  QTest::keyClick(fg.StartBtn, Qt::Key_Enter);
  EXPECT_FALSE(window_->isVisible()) << "Enter pressed Start, which started the game and closed the launcher";
  EXPECT_TRUE(PumpUntil([this] { return fs::exists(install.Path() / "started.txt"); }, std::chrono::seconds(10)));
}

TEST_F(MainFormTest, ScreenReadersSeeEveryButtonByItsPurpose) {
  StampedSettings s;
  s.links = {"https://forum.example/", "https://site.example/", "https://chat.example/"};
  Open(s);
  window::TMainForm& fg = *MainFormFG();
  const std::pair<window::TLookButton*, QString> buttons[] = {
      {fg.StartBtn, "Start"},     {fg.FullCheckBtn, "Full check"}, {fg.ForumBtn, "Forum"},
      {fg.WebsiteBtn, "Website"}, {fg.DiscordBtn, "Community"},    {fg.MinBtn, "Minimise"},
      {fg.CloseBtn, "Close"},     {fg.FbBtn, "Facebook"},          {fg.AccountBtn, "Account"},
      {fg.engBtn, "English"},     {fg.secondlangBtn, "Second language"},
  };
  for (const auto& [button, name] : buttons) {
    SCOPED_TRACE(button->objectName().toStdString());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), name);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    EXPECT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  }
  // Their press action clicks them.
  QAccessible::queryAccessibleInterface(fg.DiscordBtn)->actionInterface()->doAction(
      QAccessibleActionInterface::pressAction());
  EXPECT_EQ(host_->openedUrls, std::vector<QString>{"https://chat.example/"});
  EXPECT_EQ(QAccessible::queryAccessibleInterface(fg.DiscordBtn)->text(QAccessible::Description),
            "https://chat.example/");
}

}  // namespace

namespace {

TEST_F(MainFormTest, StatusLineHasTheRoomItsFontNeeds) {
  Open(StampedSettings{});
  window::TLabel* status = MainFormFG()->lblStatus;
  const QFontMetrics metrics(status->font());
  // Where the label draws its text: top-aligned, so the baseline lies one ascent down.
  const QRect ink = metrics.boundingRect("ÖÜü").translated(0, metrics.ascent());
  EXPECT_TRUE(status->rect().contains(ink)) << "ink from " << ink.top() << " to " << ink.bottom() << ", label height "
                                            << status->height();
  // Nothing drawn above the text crosses it: not the bar above, nor the bright frame
  // line that the background draws around the bar.
  const QRect onForm = ink.translated(status->pos()).intersected(QRect(status->x(), 0, status->width(), 645));
  EXPECT_FALSE(onForm.intersects(MainFormFG()->total_progress->geometry()));
  const QImage& background = MainForm()->LayerPicture();
  for (int y = onForm.top(); y <= onForm.bottom(); ++y) {
    int bright = 0;
    for (int x = onForm.left(); x <= onForm.right(); ++x) bright += qGray(background.pixel(x, y)) > 80 ? 1 : 0;
    EXPECT_LT(bright, onForm.width() / 4) << "a bright line crosses the status text at y " << y;
  }
}

}  // namespace

namespace {

TEST_F(MainFormTest, TheAdminsNameIsTheWindowsTitleClassAndDesktopComment) {
  struct Case {
    std::optional<std::string> nameText;  // the string-table text; nothing: removed
    std::string shown;
  };
  const Case cases[] = {
      {"Ashfall Online", "Ashfall Online"},
      {"Łódź Ünïcode", "Łódź Ünïcode"},
      {std::nullopt, LauncherDesign().caption.toStdString()},  // the design's caption
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    StampedSettings s;
    s.shortcutName = "Game";
    s.makeShortcut = true;
    std::vector<platform::Resource> resources = StampedResources(s);
    std::erase_if(resources, [](const platform::Resource& r) {
      return r.type == platform::ResourceType::StringTable && r.name.Matches(uint16_t{window::kProductNameTextId});
    });
    if (c.nameText) {
      resources.push_back({platform::ResourceType::StringTable, window::kProductNameTextId,
                           std::vector<uint8_t>(c.nameText->begin(), c.nameText->end())});
    }
    Open(std::move(resources));
    EXPECT_EQ(window_->windowTitle().toStdString(), c.shown);
    EXPECT_EQ(QGuiApplication::applicationName().toStdString(), c.shown) << "the window's class";
    ASSERT_EQ(host_->shortcuts.size(), 1u);
    EXPECT_EQ(host_->shortcuts[0].description, "Play " + c.shown);
    window_.reset();
  }
}

}  // namespace
