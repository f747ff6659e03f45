// Pictures of the window toolkit: a graphic (a PNG image or an off-screen bitmap) and a
// picture that holds one graphic and tells its owner when it changes. Pixels live in
// QImages, so copies share their data until one side writes.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/Exception.h"

namespace controls {

// Raised when bytes that should hold a PNG file do not.
class EPngError : public platform::Exception {
 public:
  using Exception::Exception;
};

class TGraphic {
 public:
  virtual ~TGraphic() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  bool Empty() const { return Width() <= 0 || Height() <= 0; }
  virtual std::unique_ptr<TGraphic> Clone() const = 0;
  // Draws the graphic scaled into dest, blended by its transparency.
  virtual void Draw(QPainter& painter, const QRect& dest) const = 0;
};

// How a PNG image uses transparency: not at all, one fully transparent colour, or an
// alpha value per pixel.
enum TPngTransparencyMode { ptmNone, ptmBit, ptmPartial };

// PNG colour types as the file's header names them.
inline constexpr int COLOR_GRAYSCALE = 0;
inline constexpr int COLOR_RGB = 2;
inline constexpr int COLOR_PALETTE = 3;
inline constexpr int COLOR_GRAYSCALEALPHA = 4;
inline constexpr int COLOR_RGBALPHA = 6;

// A decoded PNG image. Its samples are kept as 8-bit RGB (3 bytes a pixel) or, when the
// image carries transparency, 8-bit RGBA (4 bytes a pixel, not premultiplied), whatever
// the bit depth and colour type of the file were.
class TPngImage : public TGraphic {
 public:
  TPngImage() = default;
  // A blank (all zero) image of the given colour type, COLOR_RGB or COLOR_RGBALPHA.
  static TPngImage CreateBlank(int colorType, int width, int height);

  // Decodes the PNG file that starts at the first byte of data; bytes after its IEND
  // chunk are ignored. On failure raises EPngError and leaves this image as it was.
  void LoadFromStream(std::span<const uint8_t> data);
  // Encodes the image as a PNG file (RGB or RGBA, 8 bits a sample).
  std::vector<uint8_t> SaveToBytes() const;

  int Width() const override { return image_.width(); }
  int Height() const override { return image_.height(); }
  std::unique_ptr<TGraphic> Clone() const override;
  void Draw(QPainter& painter, const QRect& dest) const override;

  // The colour type and bit depth of the file the image came from.
  int ColorType() const { return colorType_; }
  int BitDepth() const { return bitDepth_; }
  TPngTransparencyMode TransparencyMode() const { return transparency_; }
  bool HasAlpha() const { return image_.format() == QImage::Format_RGBA8888; }
  int BytesPerPixel() const { return HasAlpha() ? 4 : 3; }

  // Makes the image fully opaque, keeping every pixel's colour.
  void RemoveTransparency();
  // Keeps only the rectangle (0, 0, width, height) of the image.
  void Crop(int width, int height);

  // Row y: Width() pixels of BytesPerPixel() bytes, red first.
  uint8_t* Scanline(int y) { return image_.scanLine(y); }
  const uint8_t* Scanline(int y) const { return image_.constScanLine(y); }

  const QImage& Image() const { return image_; }

 private:
  QImage image_;  // Format_RGB888 or Format_RGBA8888; null when empty
  int colorType_ = COLOR_RGB;
  int bitDepth_ = 8;
  TPngTransparencyMode transparency_ = ptmNone;
};

enum TPixelFormat { pf24bit, pf32bit };

// An off-screen drawing surface: 24-bit colour, or 32 bits with an alpha byte.
class TBitmap : public TGraphic {
 public:
  TBitmap() = default;
  TPixelFormat PixelFormat() const { return format_; }
  void SetPixelFormat(TPixelFormat format);
  // Resizes the surface; the content is undefined afterwards unless the size stayed.
  void SetSize(int width, int height);

  int Width() const override { return image_.width(); }
  int Height() const override { return image_.height(); }
  std::unique_ptr<TGraphic> Clone() const override;
  void Draw(QPainter& painter, const QRect& dest) const override;

  QImage& Canvas() { return image_; }
  const QImage& Canvas() const { return image_; }

 private:
  QImage::Format QtFormat() const;
  TPixelFormat format_ = pf24bit;
  QImage image_;
};

// Holds one graphic (or none) and reports every change to its owner.
class TPicture {
 public:
  using ChangeHandler = std::function<void(TPicture* sender)>;

  TPicture() = default;
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;

  TGraphic* Graphic() const { return graphic_.get(); }
  // The graphic when it is a PNG image, else null.
  TPngImage* Png() const { return dynamic_cast<TPngImage*>(graphic_.get()); }
  int Width() const { return graphic_ ? graphic_->Width() : 0; }
  int Height() const { return graphic_ ? graphic_->Height() : 0; }

  // Copies the other picture's graphic (none when source is null), then
  // reports the change.
  void Assign(const TPicture* source);
  void Assign(const TGraphic* source);

  void SetOnChange(ChangeHandler handler) { onChange_ = std::move(handler); }

 private:
  void Changed();
  std::unique_ptr<TGraphic> graphic_;
  ChangeHandler onChange_;
};

}  // namespace controls
