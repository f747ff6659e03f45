/*
 * Draws the bar by composing Background, Bar, Peak and Decoration, in that order, on offscreen_
 * and copying the result to Canvas() as the last step. The setters store their argument and call
 * Repaint, which runs Paint at once and schedules a widget update; the later paintEvent then only
 * copies the finished canvas, unless the size has changed.
 */
#include "controls/ALProgressBar.h"

#include <QPainter>

#include <algorithm>

namespace controls {

TALProgressBar::TALProgressBar(QWidget* owner) : TGraphicControl(owner) {
  offscreen_.SetPixelFormat(pf24bit);
  resize(200, 20);
}

TALProgressBar::~TALProgressBar() = default;

// The guard keeps the divisor positive. Over 200 pixels with Min 0, position 1 of 3 gives 66, and
// position 150 of 100 gives 300, limited to 200.
int64_t TALProgressBar::FilledExtent(int64_t position, int64_t min, int64_t max, int64_t extent) {
  if (position <= min || max <= min) return 0;
  // Wide arithmetic: with values near the 64-bit limits the differences and the
  // product would overflow, while the quotient always fits.
  const __int128 filled = static_cast<__int128>(position - static_cast<__int128>(min)) * extent /
                          (static_cast<__int128>(max) - min);
  return filled > extent ? extent : static_cast<int64_t>(filled);
}

void TALProgressBar::Paint() {
  const int w = width();
  const int h = height();
  offscreen_.SetSize(w, h);
  QImage& frame = offscreen_.Canvas();
  // Whatever a smaller Background leaves uncovered shows white, the colour that the
  // launcher's foreground window lets through.
  frame.fill(Qt::white);
  {
    QPainter painter(&frame);
    if (!background_.Empty()) painter.drawImage(0, 0, background_.Image());

    // At or below Min the Peak is left out along with the Bar. Just above it filled can still
    // truncate to 0: region is then empty and only the Bar is skipped.
    if (position_ > min_ && max_ > min_) {
      const bool horizontal = direction_ == pdLeftToRight || direction_ == pdRightToLeft;
      const int extent = horizontal ? w : h;
      const int filled = static_cast<int>(FilledExtent(position_, min_, max_, extent));
      const int pw = peak_.Width(), ph = peak_.Height();
      QRect region;  // left, top, right, bottom as exclusive edges
      int left = 0, top = 0, right = 0, bottom = 0;
      switch (direction_) {
        case pdLeftToRight:
          // QRect takes inclusive corners, hence the minus 1, while left and right are exclusive
          // edges. With filled at 100, region covers columns 0 to 99 and a Peak 16 wide spans 92
          // to 107.
          region = QRect(QPoint(0, 0), QPoint(filled - 1, h - 1));
          left = filled - pw / 2, right = filled + pw / 2;
          top = (h - ph) / 2, bottom = (h + ph) / 2;
          break;
        case pdRightToLeft:
          region = QRect(QPoint(w - filled, 0), QPoint(w - 1, h - 1));
          left = (w - filled) - pw / 2, right = (w - filled) + pw / 2;
          top = (h - ph) / 2, bottom = (h + ph) / 2;
          break;
        case pdBottomToTop:
          region = QRect(QPoint(0, h - filled), QPoint(w - 1, h - 1));
          left = (w - pw) / 2, right = (w + pw) / 2;
          top = (h - filled) - ph / 2, bottom = (h - filled) + ph / 2;
          break;
        case pdTopToBottom:
          region = QRect(QPoint(0, 0), QPoint(w - 1, filled - 1));
          left = (w - pw) / 2, right = (w + pw) / 2;
          top = filled - ph / 2, bottom = filled + ph / 2;
          break;
      }
      // The Bar's own pixels, unblended, where it covers the filled region.
      const QRect copied = region.intersected(bar_.Image().rect());
      if (!copied.isEmpty()) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        // Source and target share coordinates, so the Bar is uncovered in place instead of sliding
        // along with the value.
        painter.drawImage(copied.topLeft(), bar_.Image(), copied);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
      }
      if (!peak_.Empty() && position_ < max_) {
        const QRect target(QPoint(left + peakX_, top + peakY_), QPoint(right + peakX_ - 1, bottom + peakY_ - 1));
        if (!target.isEmpty()) peak_.Draw(painter, target);
      }
    }

    if (!decoration_.Empty()) {
      decoration_.Draw(painter, QRect(decorX_, decorY_, decoration_.Width(), decoration_.Height()));
    }
  }
  // The inner block has ended the painter, so nothing is still drawing on frame when it is copied.
  Canvas() = frame;
}

void TALProgressBar::SetProgressDirection(TProgressDirection direction) {
  direction_ = direction;
  Repaint();
}

void TALProgressBar::SetBackground(const TPngImage& picture) {
  background_ = picture;
  background_.RemoveTransparency();
  // Resized before Repaint, so that Paint composes at the new size.
  resize(background_.Width(), background_.Height());
  Repaint();
}

void TALProgressBar::SetBar(const TPngImage& picture) {
  bar_ = picture;
  bar_.RemoveTransparency();
  Repaint();
}

void TALProgressBar::SetPeak(const TPngImage& picture) {
  peak_ = picture;
  Repaint();
}

void TALProgressBar::SetDecoration(const TPngImage& picture) {
  decoration_ = picture;
  Repaint();
}

void TALProgressBar::SetPeakX(int32_t value) {
  peakX_ = value;
  Repaint();
}

void TALProgressBar::SetPeakY(int32_t value) {
  peakY_ = value;
  Repaint();
}

void TALProgressBar::SetDecorX(int32_t value) {
  decorX_ = value;
  Repaint();
}

void TALProgressBar::SetDecorY(int32_t value) {
  decorY_ = value;
  Repaint();
}

void TALProgressBar::SetMin(int64_t value) {
  min_ = value;
  Repaint();
}

// Drawn at once with the current Position: lowering Max to 100 while Position is still 330 shows a
// full bar until the position follows.
void TALProgressBar::SetMax(int64_t value) {
  max_ = value;
  Repaint();
}

void TALProgressBar::SetPosition(int64_t value) {
  position_ = value;
  Repaint();
}

}  // namespace controls
