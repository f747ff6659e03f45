/*
 * Checks what a PNG image reports after loading: transparency mode, colour type and pixel samples,
 * and that a failed load leaves the old picture in place. Encode writes QImages to PNG bytes with
 * Qt, and LoadFromStream reads those bytes, whole or damaged.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageWriter>

#include "Support.h"

namespace {

using controls::TPngImage;
using controls_test::PixelOf;
using controls_test::Rgba;

std::vector<uint8_t> Encode(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter(&buffer, "png").write(image);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The window shapes itself from pictures whose transparency mode is ptmPartial, so the
// mode must follow the file's colour type and transparency.
TEST(PngImage, TransparencyModeAndSamplesFollowTheFile) {
  QImage rgb(3, 2, QImage::Format_RGB32);
  rgb.fill(qRgb(1, 2, 3));
  QImage rgba(3, 2, QImage::Format_ARGB32);
  rgba.fill(qRgba(1, 2, 3, 4));
  QImage paletteOneClear(3, 2, QImage::Format_Indexed8);
  paletteOneClear.setColorTable({qRgba(1, 2, 3, 255), qRgba(9, 9, 9, 0)});
  paletteOneClear.fill(0);
  paletteOneClear.setPixel(1, 1, 1);
  // Changing the copy's colour table detaches it, so paletteOneClear keeps its clear entry. Alpha
  // 77 is neither clear nor opaque, which one-bit transparency cannot express.
  QImage paletteGraded = paletteOneClear;
  paletteGraded.setColorTable({qRgba(1, 2, 3, 255), qRgba(9, 9, 9, 77)});
  QImage grey(3, 2, QImage::Format_Grayscale16);
  // At 16 bits per pixel fill uses the low 16 bits, 0xC8C8, whose high byte is the 200 expected
  // below.
  grey.fill(qRgb(200, 200, 200));

  struct Case {
    const char* name;
    QImage source;
    controls::TPngTransparencyMode mode;
    int colorType;
    Rgba pixel11;
  };
  const Case cases[] = {
      {"RGB", rgb, controls::ptmNone, controls::COLOR_RGB, {1, 2, 3, 255}},
      {"RGBA", rgba, controls::ptmPartial, controls::COLOR_RGBALPHA, {1, 2, 3, 4}},
      {"palette, one clear entry", paletteOneClear, controls::ptmBit, controls::COLOR_PALETTE, {9, 9, 9, 0}},
      {"palette, graded alpha", paletteGraded, controls::ptmPartial, controls::COLOR_PALETTE, {9, 9, 9, 77}},
      {"16-bit grey", grey, controls::ptmNone, controls::COLOR_GRAYSCALE, {200, 200, 200, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPngImage png;
    png.LoadFromStream(Encode(c.source));
    EXPECT_EQ(png.TransparencyMode(), c.mode);
    EXPECT_EQ(png.ColorType(), c.colorType);
    EXPECT_EQ(PixelOf(png, 1, 1), c.pixel11);
    png.RemoveTransparency();
    EXPECT_EQ(png.TransparencyMode(), controls::ptmNone);
    // Only alpha changes: the clear palette pixel {9, 9, 9, 0} becomes {9, 9, 9, 255}, showing the
    // colour it had hidden.
    EXPECT_EQ(PixelOf(png, 1, 1), (Rgba{c.pixel11.r, c.pixel11.g, c.pixel11.b, 255}));
  }
}

TEST(PngImage, RejectsDataThatIsNoPngAndKeepsItsPicture) {
  TPngImage png = controls_test::Solid(2, 2, Qt::red);
  std::vector<uint8_t> bytes = Encode(QImage(4, 4, QImage::Format_RGB32));
  std::vector<uint8_t> badChecksum = bytes;
  // The header's data fills bytes 16 to 28 and its checksum bytes 29 to 32, so this flip spoils
  // the checksum and leaves the fields intact.
  badChecksum[30] ^= 0xff;  // inside IHDR
  // In turn: no data, a file cut inside its header, a wrong signature and a wrong checksum. The
  // rejected file is 4 pixels wide, so a width of 2 shows that the old picture survived.
  for (const auto& data : {std::vector<uint8_t>{}, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20),
                           std::vector<uint8_t>(100, 0x89), badChecksum}) {
    EXPECT_THROW(png.LoadFromStream(data), controls::EPngError);
    EXPECT_EQ(png.Width(), 2);
  }
}

}  // namespace
