// The browser area's events, fired on an offscreen form with the handlers wired the way
// the foreground window wires them.
#include <QWidget>

#include <gtest/gtest.h>

#include "Support.h"
#include "window/actions/WebBrowser.h"

using namespace window;

namespace {

// Wires three browser events to the handlers under test. They share ready_: the document handler
// sets it, and the navigation and new-window handlers choose their behaviour by it.
class BrowserArea : public testing::Test {
 protected:
  void SetUp() override {
    // The recorder is shared by the whole test program, so boxes from earlier tests have to go
    // first.
    actions_test::Recorder().boxes.clear();
    form_.resize(849, 645);
    panel1_ = new QWidget(&form_);
    panel1_->setGeometry(772, 8, 752, 21);
    browser_ = new TWebBrowser(&form_);
    browser_->setGeometry(panel1_->geometry());
    browser_->hide();
    browser_->OnDocumentComplete = [this](TWebBrowser* sender, const QString&) {
      BrowserDocumentComplete(*sender, ready_, panel1_, &form_);
    };
    browser_->OnBeforeNavigate2 = [this](TWebBrowser*, const QString& url, bool& cancel) {
      // Addresses are collected in a list in place of the desktop's opener, so no browser starts.
      BrowserBeforeNavigate2(url, cancel, ready_, [this](const QString& a) { opened_.push_back(a); });
    };
    browser_->OnNewWindow2 = [this](TWebBrowser* sender, bool& cancel) { BrowserNewWindow2(*sender, cancel, ready_); };
    form_.show();
  }

  // The later of two siblings is drawn above the other.
  bool BrowserAbovePanel() const { return form_.children().indexOf(browser_) > form_.children().indexOf(panel1_); }

  // The form is the Qt parent of the panel and the browser and deletes them, so the two raw
  // pointers own nothing.
  QWidget form_;
  QWidget* panel1_ = nullptr;
  TWebBrowser* browser_ = nullptr;
  bool ready_ = false;
  QStringList opened_;
};

TEST_F(BrowserArea, BeforeADocumentCompletesNavigationsProceedInTheArea) {
  EXPECT_TRUE(browser_->FireBeforeNavigate2("https://brindlemoor.example/news"));
  EXPECT_EQ(browser_->LocationURL(), "https://brindlemoor.example/news");
  EXPECT_TRUE(browser_->FireNewWindow2());
  // Interactive is a state short of Complete, so the area stays hidden and not ready.
  browser_->FireDocumentComplete("https://brindlemoor.example/news", TWebBrowser::Interactive);
  EXPECT_FALSE(ready_);
  EXPECT_FALSE(browser_->isVisible());
  EXPECT_TRUE(opened_.isEmpty());
  EXPECT_TRUE(actions_test::Recorder().boxes.empty());
}

TEST_F(BrowserArea, ACompletedDocumentShowsTheAreaAboveTheMarkerPanel) {
  // The browser was created after the panel and so starts above it. Raising the panel first makes
  // the final check depend on the handler.
  panel1_->raise();
  ASSERT_FALSE(BrowserAbovePanel());
  browser_->FireDocumentComplete("https://brindlemoor.example/news", TWebBrowser::Complete);
  EXPECT_TRUE(ready_);
  EXPECT_TRUE(browser_->isVisible());
  EXPECT_TRUE(BrowserAbovePanel());
  EXPECT_EQ(browser_->geometry(), QRect(772, 8, 752, 21));
}

TEST_F(BrowserArea, OnceReadyNavigationsOpenInTheDesktopBrowserAndNewWindowsShowTheAddress) {
  browser_->FireDocumentComplete("https://brindlemoor.example/news", TWebBrowser::Complete);
  ASSERT_TRUE(ready_);

  // False means the navigation was cancelled in the area. The address goes to the opener instead,
  // and the area keeps its current page.
  EXPECT_FALSE(browser_->FireBeforeNavigate2("https://brindlemoor.example/forum?t=1"));
  EXPECT_EQ(opened_, QStringList{"https://brindlemoor.example/forum?t=1"});
  EXPECT_EQ(browser_->LocationURL(), "https://brindlemoor.example/news");

  EXPECT_FALSE(browser_->FireNewWindow2());
  ASSERT_EQ(actions_test::Recorder().boxes.size(), 1u);
  const actions_test::ShownBox& box = actions_test::Recorder().boxes.front();
  // The box shows the page the area is on, since the new-window event carries no address of its
  // own.
  EXPECT_EQ(box.text, "https://brindlemoor.example/news");
  EXPECT_EQ(box.caption, "NewWindow2");
  EXPECT_EQ(box.icon, platform::MbIcon::Information);

  // Ready stays ready: a later incomplete document changes nothing.
  browser_->FireDocumentComplete("https://brindlemoor.example/other", TWebBrowser::Loading);
  EXPECT_TRUE(ready_);
  EXPECT_FALSE(browser_->FireBeforeNavigate2("https://brindlemoor.example/x"));
}

}  // namespace
