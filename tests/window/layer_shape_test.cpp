// The layers' shapes from pictures and rectangles alone: premultiplication, the
// background's visible pixels, the foreground's region and its hit mask.
#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <vector>

#include "controls/toolkit/Graphics.h"
#include "window/LayerShape.h"

namespace {

using window::ShapedControl;

// A PNG picture decoded as the controls decode it; `pixels` row by row, RGBA.
controls::TPngImage Picture(int width, int height, const std::vector<QRgb>& pixels, bool alpha = true) {
  QImage image(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixelColor(x, y, QColor::fromRgba(pixels[static_cast<size_t>(y * width + x)]));
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, "PNG"));
  controls::TPngImage png;
  png.LoadFromStream(std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size())));
  return png;
}

TEST(LayerShape, PremultipliesRoundingToTheNearestAndTreatsNoAlphaAsOpaque) {
  const controls::TPngImage png = Picture(3, 1, {qRgba(255, 100, 3, 0), qRgba(255, 100, 3, 128), qRgba(255, 100, 3, 255)});
  const QImage layer = window::PremultipliedPicture(png);
  ASSERT_EQ(layer.format(), QImage::Format_ARGB32_Premultiplied);
  const QRgb* row = reinterpret_cast<const QRgb*>(layer.constScanLine(0));
  EXPECT_EQ(row[0], qRgba(0, 0, 0, 0));
  // 255·128/255 = 128, 100·128/255 = 50.2 → 50, 3·128/255 = 1.51 → 2
  EXPECT_EQ(row[1], qRgba(128, 50, 2, 128));
  EXPECT_EQ(row[2], qRgba(255, 100, 3, 255));

  const QImage opaque = window::PremultipliedPicture(Picture(1, 1, {qRgb(9, 8, 7)}, false));
  EXPECT_EQ(reinterpret_cast<const QRgb*>(opaque.constScanLine(0))[0], qRgba(9, 8, 7, 255));
}

TEST(LayerShape, BackgroundTakesOnlyPixelsThatAreNotFullyTransparent) {
  const QImage layer = window::PremultipliedPicture(
      Picture(2, 2, {qRgba(1, 1, 1, 0), qRgba(1, 1, 1, 1), qRgba(1, 1, 1, 255), qRgba(1, 1, 1, 0)}));
  const QRegion region = window::OpaqueRegion(layer);
  EXPECT_FALSE(region.contains(QPoint(0, 0)));
  EXPECT_TRUE(region.contains(QPoint(1, 0)));
  EXPECT_TRUE(region.contains(QPoint(0, 1)));
  EXPECT_FALSE(region.contains(QPoint(1, 1)));
}

TEST(LayerShape, WithoutBlendingAPixelShowsOpaqueInItsOwnColourOrNotAtAll) {
  const int t = window::kAlphaThreshold;
  const controls::TPngImage png = Picture(
      4, 1, {qRgba(200, 100, 50, 0), qRgba(200, 100, 50, t - 1), qRgba(200, 100, 50, t), qRgba(200, 100, 50, 255)});
  const QImage layer = window::ThresholdedPicture(png, t);
  ASSERT_EQ(layer.format(), QImage::Format_ARGB32_Premultiplied);
  const QRgb* row = reinterpret_cast<const QRgb*>(layer.constScanLine(0));
  EXPECT_EQ(row[0], qRgba(0, 0, 0, 0));
  EXPECT_EQ(row[1], qRgba(0, 0, 0, 0));
  // Not darkened by its alpha: without a compositor it shows exactly this colour.
  EXPECT_EQ(row[2], qRgba(200, 100, 50, 255));
  EXPECT_EQ(row[3], qRgba(200, 100, 50, 255));
  const QRegion region = window::OpaqueRegion(layer);
  EXPECT_EQ(region, QRegion(2, 0, 2, 1));

  EXPECT_EQ(window::ShownAlpha(true), 1);
  EXPECT_EQ(window::ShownAlpha(false), t);
  // A picture without alpha shows everywhere.
  EXPECT_EQ(window::OpaqueRegion(window::ThresholdedPicture(Picture(2, 1, {qRgb(1, 2, 3), qRgb(0, 0, 0)}, false), t)),
            QRegion(0, 0, 2, 1));
}

TEST(LayerShape, ForegroundRegionHoldsVisibleControlsLessButtonPixelsThatDoNotShow) {
  // A 2×2 button picture: opaque, fully transparent at (1, 0), alpha 1 at (0, 1).
  const controls::TPngImage button =
      Picture(2, 2, {qRgba(5, 5, 5, 255), qRgba(5, 5, 5, 0), qRgba(5, 5, 5, 1), qRgba(5, 5, 5, 255)});
  const std::vector<ShapedControl> controls = {
      {QRect(0, 0, 50, 50), true, true, false, 0, nullptr},     // the background picture: left out
      {QRect(10, 10, 4, 3), true, false, false, 1, nullptr},    // a label
      {QRect(20, 20, 4, 4), false, false, true, 0, nullptr},    // a hidden button
      {QRect(100, 0, 10, 2), false, false, false, 0, nullptr},  // a hidden panel: not drawn, not shaped
      {QRect(30, 30, 2, 2), true, false, true, 0, &button},     // a button with holes
      {QRect(40, 40, 2, 2), true, false, false, 1, &button},    // not a button: its picture cuts nothing
      {QRect(12, 11, 2, 2), true, false, true, 0, &button},     // wholly over the label: its holes keep the label
  };
  struct Case {
    int minAlpha;
    QRegion buttonShows;  // of the button at (30, 30)
  } cases[] = {
      {window::ShownAlpha(true), QRegion(30, 30, 2, 2) - QRegion(31, 30, 1, 1)},
      {window::ShownAlpha(false), QRegion(30, 30, 2, 2) - QRegion(31, 30, 1, 1) - QRegion(30, 31, 1, 1)},
  };
  for (const Case& c : cases) {
    const QRegion region = window::ForegroundRegion(controls, c.minAlpha);
    const QRegion expected = QRegion(10, 10, 4, 3) + c.buttonShows + QRegion(40, 40, 2, 2);
    EXPECT_EQ(region, expected) << c.minAlpha;
  }
  // Nothing at all when no control is visible.
  EXPECT_TRUE(window::ForegroundRegion(std::span(controls).subspan(2, 2), 1).isEmpty());
}

TEST(LayerShape, HitMaskIsWhiteOverVisibleTaggedControlsThatAreNotButtons) {
  const std::vector<ShapedControl> controls = {
      {QRect(0, 0, 2, 2), true, false, false, 1, nullptr},   // a label: drags
      {QRect(2, 0, 2, 2), true, false, false, 0, nullptr},   // Tag 0: no drag area
      {QRect(4, 0, 2, 2), true, false, true, 1, nullptr},    // a button, even with a Tag
      {QRect(6, 0, 2, 2), false, false, false, 1, nullptr},  // hidden
      {QRect(8, 0, 2, 2), true, false, false, -4, nullptr},  // any Tag but 0
  };
  const QImage mask = window::HitMask(QSize(10, 3), controls);
  ASSERT_EQ(mask.size(), QSize(10, 3));
  ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
  const bool drags[10] = {true, true, false, false, false, false, false, false, true, true};
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(window::IsDragPixel(mask, QPoint(x, 0)), drags[x]) << x;
    EXPECT_FALSE(window::IsDragPixel(mask, QPoint(x, 2))) << x;
  }
  // Outside the mask nothing drags.
  EXPECT_FALSE(window::IsDragPixel(mask, QPoint(-1, 0)));
  EXPECT_FALSE(window::IsDragPixel(mask, QPoint(0, 3)));
}

}  // namespace
