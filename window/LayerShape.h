// The shapes of the window's two layers, computed from pictures and control rectangles
// alone so that each rule can be checked without a window:
//
// - the background layer shows its picture premultiplied by alpha, and takes the mouse
//   wherever the picture is not fully transparent;
// - the foreground layer is cut to the browser area plus its visible controls, less the
//   fully transparent pixels of image buttons; its hit mask is white where a press drags
//   the window (labels and bars).
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <span>

#include "controls/toolkit/Graphics.h"

namespace window {

// The picture with each colour sample multiplied by its alpha, rounded to the nearest
// integer (ARGB32 premultiplied). A picture without alpha is opaque throughout.
QImage PremultipliedPicture(const controls::TPngImage& picture);

// The pixels of `picture` whose alpha is above 0.
QRegion OpaqueRegion(const QImage& picture);

// One control of the foreground as its region and hit mask see it.
struct ShapedControl {
  QRect rect;
  bool visible = true;
  bool isBackground = false;  // the design's background picture: never part of the region
  bool isButton = false;      // an image button: clicked, never a drag area
  int tag = 0;                // on a control that is not a button, non-zero marks a drag area
  // A button's current picture; its fully transparent pixels fall through to the layer
  // below when it has partial transparency. May be null.
  const controls::TPngImage* picture = nullptr;
};

// The foreground's region in form coordinates: browserArea, always, united with every
// visible control but the background picture, each button less its fully transparent
// pixels (combined by exclusive or, in control order).
QRegion ForegroundRegion(const QRect& browserArea, std::span<const ShapedControl> controls);

// The foreground's hit mask: 8 bits per pixel, `size`, black, and white over every visible
// control with a Tag other than 0 that is not a button.
QImage HitMask(QSize size, std::span<const ShapedControl> controls);

// True when a press at `pos` (form coordinates) falls on a white pixel of the hit mask.
bool IsDragPixel(const QImage& hitMask, QPoint pos);

}  // namespace window
