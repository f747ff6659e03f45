/*
 * Decodes, edits and encodes PNG images, manages drawing surfaces, and lets a picture own a
 * private copy of either. Loading checks the file header by hand, lets Qt decode the pixels, then
 * brings them to one of two byte layouts, RGB or RGBA, which the row loops and HasAlpha rely on. A
 * picture clones the graphic it is given and then calls its change handler, which is how an owning
 * control learns of it.
 */
#include "controls/toolkit/Graphics.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>

#include <array>
#include <cstring>

namespace controls {
namespace {

constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct PngHeader {
  int bitDepth = 0;
  int colorType = 0;
};

// Reads the bit depth and colour type from the IHDR chunk that must follow the
// signature; Qt's decoder does not report them.
bool ReadHeader(std::span<const uint8_t> data, PngHeader& header) {
  // 33 bytes are the 8-byte signature plus a whole IHDR chunk: length 4, type 4, data 13, checksum
  // 4. The type therefore starts at 8 + 4 = 12, and bit depth and colour type follow the two
  // 4-byte dimensions, at 16 + 8 = 24 and at 25.
  if (data.size() < 33) return false;
  if (std::memcmp(data.data(), kPngSignature.data(), kPngSignature.size()) != 0) return false;
  if (std::memcmp(data.data() + 12, "IHDR", 4) != 0) return false;
  header.bitDepth = data[24];
  header.colorType = data[25];
  return true;
}

TPngTransparencyMode TransparencyOf(const QImage& decoded, int colorType) {
  if (!decoded.hasAlphaChannel()) return ptmNone;
  if (colorType == COLOR_GRAYSCALEALPHA || colorType == COLOR_RGBALPHA) return ptmPartial;
  // A tRNS chunk: one transparent colour, or a palette with graded alpha values.
  const QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
  // One graded value settles the answer, so the scan stops there: alphas of 0 and 255 alone give
  // ptmBit, a single 128 gives ptmPartial.
  for (int y = 0; y < rgba.height(); ++y) {
    const uint8_t* row = rgba.constScanLine(y);
    for (int x = 0; x < rgba.width(); ++x) {
      const uint8_t a = row[x * 4 + 3];
      if (a != 0 && a != 255) return ptmPartial;
    }
  }
  return ptmBit;
}

}  // namespace

TPngImage TPngImage::CreateBlank(int colorType, int width, int height) {
  TPngImage png;
  const bool alpha = colorType == COLOR_RGBALPHA;
  png.image_ = QImage(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
  // A new QImage holds uninitialised pixels. Zero bytes mean black, and with alpha also fully
  // transparent.
  png.image_.fill(0);
  png.colorType_ = alpha ? COLOR_RGBALPHA : COLOR_RGB;
  png.transparency_ = alpha ? ptmPartial : ptmNone;
  return png;
}

void TPngImage::LoadFromStream(std::span<const uint8_t> data) {
  PngHeader header;
  if (!ReadHeader(data, header)) throw EPngError("The data is not a PNG image");
  // Wraps the caller's bytes without copying them, so data must stay valid until the read below is
  // done.
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<qsizetype>(data.size()));
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  QImage decoded;
  if (!reader.read(&decoded) || decoded.isNull()) {
    throw EPngError("The PNG image is damaged: " + reader.errorString().toStdString());
  }
  const bool alpha = decoded.hasAlphaChannel();
  // Members change only from here on, after the checks that raise EPngError, which keeps the old
  // image intact when decoding fails.
  image_ = decoded.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
  colorType_ = header.colorType;
  bitDepth_ = header.bitDepth;
  transparency_ = TransparencyOf(decoded, header.colorType);
}

std::vector<uint8_t> TPngImage::SaveToBytes() const {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image_)) throw EPngError("The image cannot be encoded as PNG");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::unique_ptr<TGraphic> TPngImage::Clone() const { return std::make_unique<TPngImage>(*this); }

void TPngImage::Draw(QPainter& painter, const QRect& dest) const {
  if (image_.isNull()) return;
  painter.drawImage(dest, image_);
}

void TPngImage::RemoveTransparency() {
  if (image_.isNull() || !HasAlpha()) return;
  // Drop the alpha byte of every pixel; converting through Qt could blend the colours.
  QImage opaque(image_.width(), image_.height(), QImage::Format_RGB888);
  // Goes row by row because QImage pads rows to 4 bytes: an opaque row 5 pixels wide holds 15
  // bytes but takes 16.
  for (int y = 0; y < image_.height(); ++y) {
    const uint8_t* src = image_.constScanLine(y);
    uint8_t* dst = opaque.scanLine(y);
    for (int x = 0; x < image_.width(); ++x) {
      dst[x * 3 + 0] = src[x * 4 + 0];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
  image_ = std::move(opaque);
  colorType_ = COLOR_RGB;
  transparency_ = ptmNone;
}

// Qt fills any part of the rectangle that lies outside the image with zeros. Colour type and
// transparency mode stay as they were.
void TPngImage::Crop(int width, int height) { image_ = image_.copy(0, 0, width, height); }

QImage::Format TBitmap::QtFormat() const {
  return format_ == pf24bit ? QImage::Format_RGB888 : QImage::Format_ARGB32;
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  if (format == format_) return;
  format_ = format;
  if (!image_.isNull()) image_ = image_.convertToFormat(QtFormat());
}

void TBitmap::SetSize(int width, int height) {
  if (image_.width() == width && image_.height() == height && image_.format() == QtFormat()) return;
  image_ = QImage(width, height, QtFormat());
}

std::unique_ptr<TGraphic> TBitmap::Clone() const { return std::make_unique<TBitmap>(*this); }

void TBitmap::Draw(QPainter& painter, const QRect& dest) const {
  if (image_.isNull()) return;
  painter.drawImage(dest, image_);
}

void TPicture::Assign(const TPicture* source) { Assign(source ? source->Graphic() : nullptr); }

void TPicture::Assign(const TGraphic* source) {
  // Assigning the picture its own graphic skips the clone but still reports a change, so pixels
  // edited in place can be announced this way.
  if (source && source != graphic_.get()) {
    graphic_ = source->Clone();
  } else if (!source) {
    graphic_.reset();
  }
  Changed();
}

void TPicture::Changed() {
  if (onChange_) onChange_(this);
}

}  // namespace controls
