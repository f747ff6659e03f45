#include "controls/toolkit/DeviceScale.h"

#include <QPaintDevice>

#include <cmath>

namespace controls {
namespace {

bool IsOne(qreal ratio) { return std::abs(ratio - 1.0) < 1e-6; }

// At a whole ratio every pixel becomes a square of whole device pixels: stretching is
// exact and even, and keeps the picture's own pixels.
bool IsWhole(qreal ratio) { return std::abs(ratio - std::round(ratio)) < 1e-6; }

// Each pixel of a premultiplied image opaque in its own colour when its alpha is at least
// half, transparent otherwise.
void CutAtHalfAlpha(QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int alpha = qAlpha(row[x]);
      if (alpha < 128) {
        row[x] = 0;
      } else {
        const QRgb plain = qUnpremultiply(row[x]);
        row[x] = qRgba(qRed(plain), qGreen(plain), qBlue(plain), 255);
      }
    }
  }
}

}  // namespace

QImage ScaledForDevice(const QImage& source, qreal ratio, ScaledEdges edges) {
  if (source.isNull() || IsOne(ratio) || ratio <= 0) return source;
  const int width = std::max(1, static_cast<int>(std::lround(source.width() * ratio)));
  const int height = std::max(1, static_cast<int>(std::lround(source.height() * ratio)));
  const Qt::TransformationMode mode = IsWhole(ratio) ? Qt::FastTransformation : Qt::SmoothTransformation;
  QImage scaled =
      source.convertToFormat(QImage::Format_ARGB32_Premultiplied).scaled(width, height, Qt::IgnoreAspectRatio, mode);
  if (scaled.format() != QImage::Format_ARGB32_Premultiplied) {
    scaled = scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  if (edges == ScaledEdges::CutAtHalfAlpha) CutAtHalfAlpha(scaled);
  scaled.setDevicePixelRatio(ratio);
  return scaled;
}

void DeviceScaledImage::SetEdges(ScaledEdges edges) {
  if (edges == edges_) return;
  edges_ = edges;
  ratio_ = 0;  // scale again
}

void DeviceScaledImage::Draw(QPainter& painter, QPoint at, const QImage& source) {
  if (source.isNull()) return;
  const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  if (IsWhole(ratio)) {
    painter.drawImage(at, source);
    return;
  }
  if (ratio != ratio_ || source.cacheKey() != sourceKey_ || scaled_.isNull()) {
    scaled_ = ScaledForDevice(source, ratio, edges_);
    ratio_ = ratio;
    sourceKey_ = source.cacheKey();
  }
  // The copy covers the picture's logical rectangle, one of its pixels to each device pixel.
  painter.drawImage(QRectF(at, QSizeF(source.size())), scaled_);
}

}  // namespace controls
