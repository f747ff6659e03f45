// What the launcher tells the desktop, without a desktop: the request a later start
// sends, the application id, the shrinking that fits a small screen, the startup id's
// launch time, and pictures scaled for a fractional device pixel ratio.
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "controls/toolkit/DeviceScale.h"
#include "window/Branding.h"
#include "window/ScreenFit.h"
#include "window/SingleInstance.h"
#include "window/X11Window.h"

namespace {

TEST(ActivationRequestTest, WithAndWithoutATokenRoundTrip) {
  EXPECT_EQ(window::ActivationRequest(""), "activate\n");
  EXPECT_EQ(window::ActivationRequest("abc_TIME42"), "activate abc_TIME42\n");
  struct Case {
    QByteArray line;
    std::optional<QString> token;
  };
  const Case cases[] = {
      {"activate\n", QString()},
      {"activate", QString()},
      {"activate \n", QString()},
      {"activate\r\n", QString()},
      {"activate tok-1\n", QString("tok-1")},
      {"activate tok\x01\x7f" "en\n", QString("token")},
      {"activated\n", std::nullopt},
      {"activatetoken\n", std::nullopt},
      {"hello\n", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(window::ParseActivationRequest(c.line), c.token);
  }
  EXPECT_EQ(window::ParseActivationRequest(window::ActivationRequest("")), QString());
  EXPECT_EQ(window::ParseActivationRequest(window::ActivationRequest("x y")), QString("xy"));
}

TEST(ApplicationIdTest, ReverseDnsFromTheProductName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Brindlemoor", "org.brindlemoor.Launcher"},
      {"Brindle Moor Online", "org.brindle_moor_online.Launcher"},
      {"  Moor -- 2 ", "org.moor_2.Launcher"},
      {"2 Moors", "org._2_moors.Launcher"},
      {"Zażółć", "org.za.Launcher"},
      {"Świat", "org.wiat.Launcher"},
      {"", "org.game.Launcher"},
      {"ÄÖÜ", "org.game.Launcher"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(window::ApplicationId(name), id) << name;
}

TEST(ShrinkToFitTest, FitsTheAreaButKeepsTextReadable) {
  struct Case {
    const char* what;
    QSize window, available;
    double ratio;
    int font;
    double shrink;
  };
  const Case cases[] = {
      {"fits", {849, 645}, {1024, 700}, 1.0, 11, 1.0},
      {"exactly", {849, 645}, {849, 645}, 1.0, 11, 1.0},
      // 1366 × 768 at 1.25 with a 32-pixel panel: 1092 × 588 logical pixels free.
      {"laptop at 1.25", {849, 645}, {1092, 588}, 1.25, 11, 0.911},
      {"too narrow", {849, 645}, {700, 1000}, 1.0, 11, 0.824},
      // 11-pixel text may shrink to 9 pixels on screen, no further.
      {"readable floor", {849, 645}, {400, 300}, 1.0, 11, 9.0 / 11},
      {"readable floor at 2", {849, 645}, {200, 150}, 2.0, 11, 9.0 / 22},
      {"small text never shrinks", {849, 645}, {400, 300}, 1.0, 9, 1.0},
      {"no screen", {849, 645}, {0, 0}, 1.0, 11, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double shrink = window::ShrinkToFit(c.window, c.available, c.ratio, c.font);
    EXPECT_NEAR(shrink, c.shrink, 1e-9);
    if (shrink < 1.0 && shrink * c.font * c.ratio > window::kReadableFontPixels + 1e-9) {
      // Whenever it shrinks above the floor, the window lies inside the area.
      EXPECT_LE(std::lround(c.window.width() * shrink), c.available.width());
      EXPECT_LE(std::lround(c.window.height() * shrink), c.available.height());
    }
  }
}

TEST(StartupIdTimeTest, TheNumberAfterTheLastTime) {
  EXPECT_EQ(window::StartupIdTime("openbox-1234-host-launcher-0_TIME98765"), 98765u);
  EXPECT_EQ(window::StartupIdTime("a_TIME1_TIME22"), 22u);
  EXPECT_EQ(window::StartupIdTime("no-time-here"), 0u);
  EXPECT_EQ(window::StartupIdTime("x_TIMEabc"), 0u);
  EXPECT_EQ(window::StartupIdTime("x_TIME99999999999"), 0u);
}

// A picture with a one-pixel line every fourth column.
QImage Lines() {
  QImage picture(16, 8, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 1; x < picture.width(); x += 4) picture.setPixel(x, y, qRgba(255, 255, 255, 255));
  }
  return picture;
}

TEST(DeviceScaleTest, EveryLineKeepsItsWeightAtAFractionalRatio) {
  const QImage scaled = controls::ScaledForDevice(Lines(), 1.5);
  EXPECT_EQ(scaled.size(), QSize(24, 12));
  EXPECT_DOUBLE_EQ(scaled.devicePixelRatio(), 1.5);
  // Stretched to the nearest pixel, lines would come out one and two pixels wide in
  // turn; smoothly scaled, each carries the same alpha across a row.
  const int y = 6;
  std::vector<int> weights;
  for (int period = 0; period < 4; ++period) {
    int sum = 0;
    for (int x = period * 6; x < period * 6 + 6; ++x) sum += qAlpha(scaled.pixel(x, y));
    weights.push_back(sum);
  }
  for (int weight : weights) EXPECT_NEAR(weight, weights.front(), 8) << "uneven lines";
  EXPECT_NEAR(weights.front(), 1.5 * 255, 40);

  // Cut at half alpha for a desktop that does not blend: opaque or nothing.
  const QImage cut = controls::ScaledForDevice(Lines(), 1.5, controls::ScaledEdges::CutAtHalfAlpha);
  for (int x = 0; x < cut.width(); ++x) {
    const int alpha = qAlpha(cut.pixel(x, y));
    EXPECT_TRUE(alpha == 0 || alpha == 255) << x;
  }
}

TEST(DeviceScaleTest, DrawsTheScaledCopyPixelForPixel) {
  const QImage source = Lines();
  QImage device(30, 15, QImage::Format_ARGB32_Premultiplied);
  device.setDevicePixelRatio(1.5);
  device.fill(Qt::transparent);
  controls::DeviceScaledImage drawer;
  {
    QPainter painter(&device);
    drawer.Draw(painter, QPoint(0, 0), source);
  }
  const QImage scaled = controls::ScaledForDevice(source, 1.5);
  for (int y = 0; y < scaled.height(); ++y) {
    for (int x = 0; x < scaled.width(); ++x) ASSERT_EQ(device.pixel(x, y), scaled.pixel(x, y)) << x << "," << y;
  }
  // At a whole ratio each pixel becomes a square of pixels, exactly.
  const QImage doubled = controls::ScaledForDevice(source, 2.0);
  EXPECT_EQ(doubled.size(), QSize(32, 16));
  for (int y = 0; y < doubled.height(); ++y) {
    for (int x = 0; x < doubled.width(); ++x) ASSERT_EQ(doubled.pixel(x, y), source.pixel(x / 2, y / 2));
  }
  // At a ratio of 1 the picture is drawn as it is.
  QImage plain(16, 8, QImage::Format_ARGB32_Premultiplied);
  plain.fill(Qt::transparent);
  {
    QPainter painter(&plain);
    drawer.Draw(painter, QPoint(0, 0), source);
  }
  EXPECT_EQ(plain, source);
}

}  // namespace
