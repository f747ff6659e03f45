#include "window/LayerShape.h"

#include <QBitmap>
#include <QPainter>

namespace window {
namespace {

// Multiplies a colour sample by its alpha, rounded to the nearest integer.
uint8_t Premultiply(uint8_t sample, uint8_t alpha) { return static_cast<uint8_t>((sample * alpha + 127) / 255); }

// A premultiplied image of the picture's size, each pixel `pixel(r, g, b, a)` of the
// picture's own (alpha 255 where the picture has none).
template <class Pixel>
QImage MapPixels(const controls::TPngImage& png, Pixel pixel) {
  QImage bitmap(png.Width(), png.Height(), QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < png.Height(); ++y) {
    const uint8_t* source = png.Scanline(y);
    QRgb* target = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
    for (int x = 0; x < png.Width(); ++x) {
      const uint8_t* p = source + x * png.BytesPerPixel();
      target[x] = pixel(p[0], p[1], p[2], png.HasAlpha() ? p[3] : uint8_t{255});
    }
  }
  return bitmap;
}

constexpr uint8_t kDragPixel = 0xFF;

}  // namespace

int ShownAlpha(bool desktopBlends) { return desktopBlends ? 1 : kAlphaThreshold; }

QImage PremultipliedPicture(const controls::TPngImage& png) {
  return MapPixels(png, [](uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return qRgba(Premultiply(r, a), Premultiply(g, a), Premultiply(b, a), a);
  });
}

QImage ThresholdedPicture(const controls::TPngImage& png, int minAlpha) {
  return MapPixels(png, [minAlpha](uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return a >= minAlpha ? qRgba(r, g, b, 255) : qRgba(0, 0, 0, 0);
  });
}

QRegion OpaqueRegion(const QImage& picture) {
  QImage mono(picture.size(), QImage::Format_MonoLSB);
  mono.setColor(0, qRgb(255, 255, 255));
  mono.setColor(1, qRgb(0, 0, 0));
  mono.fill(0);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (qAlpha(picture.pixel(x, y)) > 0) mono.setPixel(x, y, 1);
    }
  }
  return QRegion(QBitmap::fromImage(mono));
}

QRegion ForegroundRegion(std::span<const ShapedControl> controls, int minAlpha) {
  QRegion region;
  for (const ShapedControl& c : controls) {
    if (!c.visible || c.isBackground) continue;
    QRegion shown(c.rect);
    const controls::TPngImage* png = c.picture;
    if (c.isButton && png != nullptr && png->TransparencyMode() == controls::ptmPartial && png->HasAlpha()) {
      // Runs of pixels that do not show, one row at a time. They leave the button's own
      // part only: a control below that shows there keeps its pixels.
      for (int y = 0; y < png->Height(); ++y) {
        const uint8_t* row = png->Scanline(y);
        for (int x = 0; x < png->Width();) {
          if (row[x * 4 + 3] >= minAlpha) {
            ++x;
            continue;
          }
          int end = x;
          while (end < png->Width() && row[end * 4 + 3] < minAlpha) ++end;
          shown -= QRect(c.rect.x() + x, c.rect.y() + y, end - x, 1);
          x = end;
        }
      }
    }
    region += shown;
  }
  return region;
}

QImage HitMask(QSize size, std::span<const ShapedControl> controls) {
  QImage mask(size, QImage::Format_Grayscale8);
  mask.fill(0);
  QPainter painter(&mask);
  for (const ShapedControl& c : controls) {
    if (!c.visible || c.tag == 0 || c.isButton) continue;
    painter.fillRect(c.rect, QColor(kDragPixel, kDragPixel, kDragPixel));
  }
  return mask;
}

bool IsDragPixel(const QImage& hitMask, QPoint pos) {
  return hitMask.valid(pos) && hitMask.constScanLine(pos.y())[pos.x()] != 0;
}

}  // namespace window
