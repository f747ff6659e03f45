// Pictures at the screen's own resolution. Where a window's pixels are not the design's
// (a device pixel ratio such as 1.25 or 1.5), stretching a picture at every paint samples
// it unevenly: with the nearest pixel some rows and columns show twice and others once,
// so straight edges step. Instead a picture is scaled smoothly, once for each ratio, to
// the device pixels it covers, and drawn pixel for pixel.
#pragma once

#include <QImage>
#include <QPainter>
#include <QPoint>

namespace controls {

// How the scaled picture's soft edges are kept.
enum class ScaledEdges {
  Blended,       // as the smooth scaling leaves them (the desktop blends translucent pixels)
  CutAtHalfAlpha  // each pixel opaque in its own colour or transparent, cut at alpha 128
};

// `source` scaled to round(size × ratio) pixels, premultiplied, its device pixel ratio set
// to `ratio`: with smooth filtering at a fractional ratio, each pixel a square of whole
// pixels at a whole one; `source` itself at a ratio of 1.
QImage ScaledForDevice(const QImage& source, qreal ratio, ScaledEdges edges = ScaledEdges::Blended);

// Draws a picture at its own logical size: at a fractional device pixel ratio through a
// scaled copy kept for that ratio, made again only when the ratio or the picture (its
// QImage::cacheKey) changes; at a whole ratio directly, which is exact.
class DeviceScaledImage {
 public:
  explicit DeviceScaledImage(ScaledEdges edges = ScaledEdges::Blended) : edges_(edges) {}
  void SetEdges(ScaledEdges edges);
  void Draw(QPainter& painter, QPoint at, const QImage& source);

 private:
  ScaledEdges edges_;
  QImage scaled_;
  qint64 sourceKey_ = 0;
  qreal ratio_ = 0;
};

}  // namespace controls
