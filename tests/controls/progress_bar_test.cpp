#include <gtest/gtest.h>

#include <QWidget>

#include <climits>

#include "Support.h"
#include "controls/ALProgressBar.h"

namespace {

using controls::TALProgressBar;
using controls::TPngImage;
using controls_test::Solid;

const QRgb kBack = qRgb(0, 0, 200);
const QRgb kBar = qRgb(200, 0, 0);
const QRgb kPeak = qRgb(0, 200, 0);

QRgb At(TALProgressBar& bar, int x, int y) { return bar.Canvas().pixel(x, y); }

// A bar of the launcher's kind: Background and Bar given with alpha 0 everywhere, which
// assignment must make opaque without touching the colours.
void Dress(TALProgressBar& bar, int w, int h, int peakW, int peakH) {
  bar.SetBackground(Solid(w, h, QColor(0, 0, 200, 0), true));
  bar.SetBar(Solid(w, h, QColor(200, 0, 0, 0), true));
  if (peakW > 0) bar.SetPeak(Solid(peakW, peakH, QColor(0, 200, 0), true));
}

// The runs of colour along a line of the canvas, as a text such as
// "R[0,292) P[292,306) B[306,661)" (Bar, Peak, Background).
template <typename PixelAt>
std::string Runs(int length, PixelAt pixelAt) {
  auto name = [](QRgb c) { return c == kBack ? "B" : c == kBar ? "R" : c == kPeak ? "P" : "?"; };
  std::string out;
  int start = 0;
  for (int i = 1; i <= length; ++i) {
    if (i == length || pixelAt(i) != pixelAt(start)) {
      if (!out.empty()) out += ' ';
      out += std::string(name(pixelAt(start))) + "[" + std::to_string(start) + "," + std::to_string(i) + ")";
      start = i;
    }
  }
  return out;
}

std::string Columns(TALProgressBar& bar, int y) {
  return Runs(bar.width(), [&](int x) { return At(bar, x, y); });
}

std::string Rows(TALProgressBar& bar, int x) {
  return Runs(bar.height(), [&](int y) { return At(bar, x, y); });
}

TEST(ALProgressBar, StartsWithItsDefaults) {
  TALProgressBar bar;
  EXPECT_EQ(bar.width(), 200);
  EXPECT_EQ(bar.height(), 20);
  EXPECT_EQ(bar.Min(), 0);
  EXPECT_EQ(bar.Max(), 100);
  EXPECT_EQ(bar.Position(), 0);
  EXPECT_EQ(bar.Direction(), controls::pdLeftToRight);
  EXPECT_TRUE(bar.Bar()->Empty());
}

TEST(ALProgressBar, LauncherBarPutsPeakFromWMinus8ToWPlus6) {
  TALProgressBar bar;
  Dress(bar, 661, 18, 15, 18);
  bar.SetPeakX(-1);
  platform::IProgressBar& engineSide = bar;
  engineSide.SetMax(661);
  engineSide.SetPosition(300);  // w = 300
  EXPECT_EQ(bar.width(), 661);
  EXPECT_EQ(bar.height(), 18);
  EXPECT_EQ(Columns(bar, 0), "R[0,292) P[292,306) B[306,661)");
  EXPECT_EQ(Columns(bar, 17), "R[0,292) P[292,306) B[306,661)");
}

TEST(ALProgressBar, ValuesDecideWhatIsDrawn) {
  struct Case {
    int64_t min, max, position;
    const char* row;
  };
  const Case cases[] = {
      {0, 100, 0, "B[0,100)"},       // Position at Min
      {0, 100, -5, "B[0,100)"},      // below Min
      {10, 10, 50, "B[0,100)"},      // Max equal to Min
      {10, 5, 50, "B[0,100)"},       // Max below Min
      {0, 100, 100, "R[0,100)"},     // at Max: whole Bar, no Peak
      {0, 100, 1000000, "R[0,100)"}, // far above Max: as at Max
      {0, 1000, 5, "P[0,5) B[5,100)"},  // w = 0: Peak centred on the start edge
      {0, 100, 99, "R[0,94) P[94,100)"}, // Peak cut at the control's edge
      {-50, 50, 0, "R[0,45) P[45,55) B[55,100)"},
      // Differences and products beyond 64 bits still give the right extent.
      {INT64_MIN, INT64_MAX, 0, "R[0,45) P[45,55) B[55,100)"},  // 2⁶³·100 / (2⁶⁴ − 1) = 50
      {INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, "R[0,94) P[94,100)"},
  };
  TALProgressBar bar;
  Dress(bar, 100, 6, 11, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + " " + std::to_string(c.max) + " " + std::to_string(c.position));
    bar.SetMin(c.min);
    bar.SetMax(c.max);
    bar.SetPosition(c.position);
    EXPECT_EQ(Columns(bar, 0), c.row);
  }
}

TEST(ALProgressBar, FilledExtentIsTruncatedAndLimited) {
  EXPECT_EQ(TALProgressBar::FilledExtent(1, 0, 3, 661), 220);
  EXPECT_EQ(TALProgressBar::FilledExtent(2, 0, 3, 661), 440);
  EXPECT_EQ(TALProgressBar::FilledExtent(-1, -3, 0, 10), 6);
  EXPECT_EQ(TALProgressBar::FilledExtent(INT64_MAX, 0, 1, 661), 661);
  EXPECT_EQ(TALProgressBar::FilledExtent(INT64_MAX, INT64_MIN, INT64_MAX, 661), 661);
  EXPECT_EQ(TALProgressBar::FilledExtent(4'000'000'000'000'000'000, 0, 8'000'000'000'000'000'000, 661), 330);
}

TEST(ALProgressBar, AllFourDirections) {
  // A 40 × 30 control half full, a 7 × 5 Peak shifted by (1, 2). Along the bar the Peak
  // spans the leading edge ± 7/2, so it is drawn one pixel narrower than itself; across
  // the bar it spans (size − 5)/2 to (size + 5)/2.
  struct Case {
    controls::TProgressDirection direction;
    bool alongRow;  // read along row `at`, else down column `at`
    int at;
    const char* line;
  };
  const Case cases[] = {
      {controls::pdLeftToRight, true, 0, "R[0,20) B[20,40)"},
      {controls::pdLeftToRight, true, 14, "R[0,18) P[18,24) B[24,40)"},
      {controls::pdLeftToRight, false, 20, "B[0,14) P[14,19) B[19,30)"},
      {controls::pdRightToLeft, true, 0, "B[0,20) R[20,40)"},
      {controls::pdRightToLeft, true, 14, "B[0,18) P[18,24) R[24,40)"},
      {controls::pdBottomToTop, false, 0, "B[0,15) R[15,30)"},
      {controls::pdBottomToTop, false, 18, "B[0,15) P[15,19) R[19,30)"},
      {controls::pdBottomToTop, true, 16, "R[0,17) P[17,24) R[24,40)"},
      {controls::pdTopToBottom, false, 0, "R[0,15) B[15,30)"},
      {controls::pdTopToBottom, false, 18, "R[0,15) P[15,19) B[19,30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.direction) + (c.alongRow ? " row " : " column ") + std::to_string(c.at));
    TALProgressBar bar;
    Dress(bar, 40, 30, 7, 5);
    bar.SetPeakX(1);
    bar.SetPeakY(2);
    bar.SetProgressDirection(c.direction);
    bar.SetPosition(50);
    EXPECT_EQ(c.alongRow ? Columns(bar, c.at) : Rows(bar, c.at), c.line);
  }
}

TEST(ALProgressBar, PeakAndDecorationBlendBarIsCopied) {
  TALProgressBar bar;
  bar.SetBackground(Solid(20, 10, QColor(0, 0, 200)));
  // A Bar with alpha 0 shows its own colour, not a blend with the Background.
  bar.SetBar(Solid(20, 10, QColor(200, 0, 0, 0), true));
  bar.SetPeak(Solid(4, 10, QColor(0, 200, 0, 0), true));  // fully transparent Peak
  bar.SetDecoration(Solid(3, 2, QColor(255, 255, 255, 128), true));
  bar.SetDecorX(15);
  bar.SetDecorY(8);
  bar.SetPosition(50);
  EXPECT_EQ(At(bar, 9, 5), kBar);   // under the transparent Peak
  EXPECT_EQ(At(bar, 10, 5), kBack); // under the transparent Peak, past the fill
  const QColor decorated(At(bar, 16, 9));
  EXPECT_NEAR(decorated.red(), 128, 2);
  EXPECT_NEAR(decorated.green(), 128, 2);
  EXPECT_NEAR(decorated.blue(), 228, 2);
  EXPECT_EQ(At(bar, 14, 9), kBack);
  EXPECT_EQ(At(bar, 16, 7), kBack);
  // The Decoration is drawn whatever the value.
  bar.SetPosition(0);
  EXPECT_EQ(QColor(At(bar, 17, 8)).blue(), decorated.blue());
}

TEST(ALProgressBar, SetBackgroundResizesAndSmallBarLeavesBackground) {
  TALProgressBar bar;
  bar.SetBackground(Solid(50, 7, QColor(0, 0, 200)));
  EXPECT_EQ(bar.width(), 50);
  EXPECT_EQ(bar.height(), 7);
  bar.SetBar(Solid(10, 3, QColor(200, 0, 0)));
  bar.SetPosition(100);
  EXPECT_EQ(Columns(bar, 0), "R[0,10) B[10,50)");
  EXPECT_EQ(Columns(bar, 5), "B[0,50)");
  // The caller's picture is not touched by the copy made opaque.
  TPngImage mine = Solid(50, 7, QColor(1, 2, 3, 0), true);
  bar.SetBackground(mine);
  EXPECT_TRUE(mine.HasAlpha());
  EXPECT_FALSE(bar.Background()->HasAlpha());
}

TEST(ALProgressBar, ScreenShowsWhatPaintComposed) {
  QWidget window;
  window.resize(120, 40);
  auto* bar = new TALProgressBar(&window);
  Dress(*bar, 100, 6, 0, 0);
  bar->move(10, 10);
  window.show();
  bar->SetPosition(30);
  const QImage shown = bar->grab().toImage();
  EXPECT_EQ(shown.pixel(29, 3), kBar);
  EXPECT_EQ(shown.pixel(30, 3), kBack);
}

}  // namespace
