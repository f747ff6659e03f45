#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTest>

#include <sstream>

#include "Support.h"
#include "controls/ImgBtn.h"

namespace {

using controls::TImgBtn;
using controls::TImgBtnState;
using controls::TPicture;
using controls_test::PixelOf;
using controls_test::Rgba;
using controls_test::Solid;

// A 20 × 10 button whose four looks are single pictures of distinct colours.
class ImgBtnLooks : public testing::Test {
 protected:
  // Also run again by table tests to start each scenario with a fresh button.
  void SetUp() override {
    delete btn;
    clicks = 0;
    controls_test::Recorder().boxes.clear();
    window.resize(100, 100);
    btn = new TImgBtn(&window);
    btn->setObjectName("StartBtn");
    btn->setGeometry(10, 10, 20, 10);
    Give(&TImgBtn::SetUpPict, QColor(10, 0, 0));
    Give(&TImgBtn::SetOverPict, QColor(20, 0, 0));
    Give(&TImgBtn::SetDownPict, QColor(30, 0, 0));
    Give(&TImgBtn::SetDisPict, QColor(40, 0, 0));
    btn->SetOnClick([this](QObject*) { ++clicks; });
    btn->SetEnabled(true);
    window.show();
  }

  void Give(void (TImgBtn::*setter)(const TPicture*), QColor color) {
    TPicture picture;
    const auto png = Solid(20, 10, color);
    picture.Assign(&png);
    (btn->*setter)(&picture);
  }

  // The look shown: U(p), O(ver), D(own), X (disabled).
  char Shown() const {
    const controls::TPngImage* png = btn->Picture()->Png();
    if (!png) return '-';
    switch (PixelOf(*png, 0, 0).r) {
      case 10: return 'U';
      case 20: return 'O';
      case 30: return 'D';
      case 40: return 'X';
    }
    return '?';
  }

  void Act(const std::string& action) {
    const QPoint inside(5, 5), outside(-30, 40);
    if (action == "enter") {
      QEnterEvent event(inside, inside, btn->mapToGlobal(inside));
      QApplication::sendEvent(btn, &event);
    } else if (action == "leave") {
      QEvent event(QEvent::Leave);
      QApplication::sendEvent(btn, &event);
    } else if (action == "downL") {
      QTest::mousePress(btn, Qt::LeftButton, {}, inside);
    } else if (action == "upL") {
      QTest::mouseRelease(btn, Qt::LeftButton, {}, inside);
    } else if (action == "upLout") {
      QTest::mouseRelease(btn, Qt::LeftButton, {}, outside);
    } else if (action == "downR") {
      QTest::mousePress(btn, Qt::RightButton, {}, inside);
    } else if (action == "upR") {
      QTest::mouseRelease(btn, Qt::RightButton, {}, inside);
    } else if (action == "disable") {
      btn->SetEnabled(false);
    } else if (action == "enable") {
      btn->SetEnabled(true);
    } else {
      FAIL() << "unknown action " << action;
    }
  }

  QWidget window;
  TImgBtn* btn = nullptr;
  int clicks = 0;
};

TEST_F(ImgBtnLooks, StartsNormalAndEnabled) {
  EXPECT_TRUE(btn->Enabled());
  EXPECT_EQ(btn->State(), controls::ibsUp);
  EXPECT_EQ(btn->FramesCount(), 1u);
  EXPECT_EQ(btn->Interval(), 1000u);
  EXPECT_EQ(Shown(), 'U');
}

// Each scenario is a series of "action>look" steps, then the number of clicks.
TEST_F(ImgBtnLooks, MouseAndEnabledStateTable) {
  struct Scenario {
    const char* name;
    const char* steps;
    int clicks;
  };
  const Scenario scenarios[] = {
      {"hover", "enter>O leave>U enter>O", 0},
      {"click inside", "enter>O downL>D upL>U leave>U enter>O", 1},
      // The pressed look stays while the pointer wanders; releasing outside is no click.
      {"release outside", "enter>O downL>D leave>D enter>D leave>D upLout>U enter>O", 0},
      // After the release the normal look shows although the pointer is still over it.
      {"normal after release", "enter>O downL>D upL>U", 1},
      {"right button changes nothing", "enter>O downR>O upR>O leave>U", 0},
      // The right button's release clears the pressed flag, so leaving works again.
      {"right release clears pressed", "downL>D upR>D leave>U enter>O", 0},
      {"disabled ignores the mouse", "disable>X enter>X downL>X upL>X leave>X enable>U enter>O", 0},
      {"disabling while hovered", "enter>O disable>X leave>X enable>U", 0},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    SetUp();
    std::istringstream steps(s.steps);
    std::string step;
    while (steps >> step) {
      const auto sep = step.find('>');
      Act(step.substr(0, sep));
      EXPECT_EQ(Shown(), step[sep + 1]) << "after " << step;
    }
    EXPECT_EQ(clicks, s.clicks);
  }
}

TEST_F(ImgBtnLooks, StateFollowsTheLook) {
  const std::pair<const char*, TImgBtnState> steps[] = {
      {"enter", controls::ibsOver}, {"downL", controls::ibsDown},  {"upL", controls::ibsUp},
      {"disable", controls::ibsDisabled}, {"enable", controls::ibsUp},
  };
  for (const auto& [action, state] : steps) {
    Act(action);
    EXPECT_EQ(btn->State(), state) << action;
  }
  EXPECT_FALSE((Act("disable"), btn->Enabled()));
  EXPECT_FALSE(btn->isEnabled());
}

// The button's own handling of the release runs before the click: a click handler (Start
// closing the launcher, Full check starting a run) sees the normal look, not the pressed one.
TEST_F(ImgBtnLooks, ClickSeesTheLookAfterTheRelease) {
  char shownInClick = '-';
  TImgBtnState stateInClick = TImgBtnState::ibsDown;
  btn->SetOnClick([&](QObject*) {
    shownInClick = Shown();
    stateInClick = btn->State();
  });
  Act("downL");
  Act("upL");
  EXPECT_EQ(shownInClick, 'U');
  EXPECT_EQ(stateInClick, TImgBtnState::ibsUp);
}

TEST_F(ImgBtnLooks, ForeignPictureChangeIsAnError) {
  TPicture stranger;
  try {
    btn->OnChange(&stranger);
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid picture!");
  }
}

TEST_F(ImgBtnLooks, OutsideMouseEnterHandlerReplacesHover) {
  int entered = 0;
  btn->SetOnMouseEnter([&](QObject*) { ++entered; });
  Act("enter");
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(Shown(), 'U');
}

}  // namespace
