// Shared helpers of the controls tests: a desktop that records message boxes instead of
// showing them, and solid or patterned PNG images.
#pragma once

#include <QColor>

#include <string>
#include <vector>

#include "controls/toolkit/Graphics.h"
#include "platform/Desktop.h"
#include "tests/support/RecordingDesktop.h"

namespace controls_test {

using RecordingDesktop = test_support::RecordingDesktop;
using ShownBox = RecordingDesktop::Box;

// The desktop installed for every test; tests clear what it recorded.
RecordingDesktop& Recorder();

// An image of one colour; with alpha it is an RGBA image of that alpha.
inline controls::TPngImage Solid(int width, int height, QColor color, bool withAlpha = false) {
  auto png = controls::TPngImage::CreateBlank(withAlpha ? controls::COLOR_RGBALPHA : controls::COLOR_RGB,
                                              width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = png.Scanline(y);
    for (int x = 0; x < width; ++x) {
      uint8_t* px = row + x * png.BytesPerPixel();
      px[0] = static_cast<uint8_t>(color.red());
      px[1] = static_cast<uint8_t>(color.green());
      px[2] = static_cast<uint8_t>(color.blue());
      if (withAlpha) px[3] = static_cast<uint8_t>(color.alpha());
    }
  }
  return png;
}

// The red, green and blue bytes and the alpha of one pixel (alpha 255 without alpha).
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

inline Rgba PixelOf(const controls::TPngImage& png, int x, int y) {
  const uint8_t* px = png.Scanline(y) + x * png.BytesPerPixel();
  return {px[0], px[1], px[2], png.HasAlpha() ? px[3] : 255};
}

}  // namespace controls_test
