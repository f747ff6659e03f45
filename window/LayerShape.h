// The shapes of the window's two layers, computed from pictures and control rectangles
// alone so that each rule can be checked without a window:
//
// - the background layer shows its picture, and takes the mouse wherever it shows a
//   pixel. Where the desktop blends translucent windows (a compositor runs), the picture
//   is premultiplied by alpha and every pixel that is not fully transparent shows. Where
//   it does not, a translucent pixel would show its premultiplied colour over black, so
//   the picture is cut at kAlphaThreshold instead: a pixel shows opaque in its own colour
//   or not at all;
// - the foreground layer is cut to its visible controls, less the image buttons' pixels
//   that do not show; its hit mask is white where a press drags the window (labels and
//   bars). The window's shape is the two layers' visible pixels together, so nothing
//   that is not drawn shows or takes the mouse.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <span>

#include "controls/toolkit/Graphics.h"

namespace window {

// Without a compositor, a pixel of a picture shows when its alpha is at least this: the
// soft edges' outer half is cut away, the inner half shows in full.
inline constexpr int kAlphaThreshold = 128;

// The least alpha of a pixel that shows: 1 where the desktop blends translucent pixels,
// kAlphaThreshold where it does not.
int ShownAlpha(bool desktopBlends);

// The picture with each colour sample multiplied by its alpha, rounded to the nearest
// integer (ARGB32 premultiplied). A picture without alpha is opaque throughout.
QImage PremultipliedPicture(const controls::TPngImage& picture);

// The picture for a desktop that does not blend: each pixel whose alpha is at least
// minAlpha in its own colour and opaque, every other one fully transparent (ARGB32
// premultiplied).
QImage ThresholdedPicture(const controls::TPngImage& picture, int minAlpha);

// The pixels of `picture` whose alpha is above 0.
QRegion OpaqueRegion(const QImage& picture);

// One control of the foreground as its region and hit mask see it.
struct ShapedControl {
  QRect rect;
  bool visible = true;
  bool isBackground = false;  // the design's background picture: never part of the region
  bool isButton = false;      // an image button: clicked, never a drag area
  int tag = 0;                // on a control that is not a button, non-zero marks a drag area
  // A button's current picture; its pixels that do not show fall through to the layer
  // below when it has partial transparency. May be null.
  const controls::TPngImage* picture = nullptr;
};

// The foreground's region in form coordinates: every visible control but the background
// picture, each button with a translucent picture less its pixels whose alpha is below
// minAlpha (ShownAlpha), where no control before it shows. Nothing else: a hidden control's place, such as the browser
// area's panel, is not drawn and takes no part.
QRegion ForegroundRegion(std::span<const ShapedControl> controls, int minAlpha);

// The foreground's hit mask: 8 bits per pixel, `size`, black, and white over every visible
// control with a Tag other than 0 that is not a button.
QImage HitMask(QSize size, std::span<const ShapedControl> controls);

// True when a press at `pos` (form coordinates) falls on a white pixel of the hit mask.
bool IsDragPixel(const QImage& hitMask, QPoint pos);

}  // namespace window
