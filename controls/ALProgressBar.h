// A progress bar drawn from pictures: a Background covering the control, a Bar revealed
// over it as the value grows, a Peak centred on the leading edge of the revealed part
// and a Decoration drawn on top at a fixed place. Values are signed 64-bit. Every setter
// redraws the control at once; each frame is composed off screen and copied in one go.
#pragma once

#include <cstdint>

#include "platform/WindowSide.h"
#include "controls/toolkit/GraphicControl.h"
#include "controls/toolkit/Graphics.h"

namespace controls {

enum TProgressDirection : int32_t { pdLeftToRight, pdRightToLeft, pdBottomToTop, pdTopToBottom };

class TALProgressBar : public TGraphicControl, public platform::IProgressBar {
 public:
  // 200 × 20 pixels, Min 0, Max 100, Position 0, growing left to right, no pictures.
  explicit TALProgressBar(QWidget* owner = nullptr);
  ~TALProgressBar() override;

  void Paint() override;

  TProgressDirection Direction() const { return direction_; }
  void SetProgressDirection(TProgressDirection direction);

  // The picture setters copy the given picture; the caller keeps its own.
  const TPngImage* Background() const { return &background_; }
  // Made opaque; the control takes the picture's size.
  void SetBackground(const TPngImage& picture);
  const TPngImage* Bar() const { return &bar_; }
  // Made opaque.
  void SetBar(const TPngImage& picture);
  const TPngImage* Peak() const { return &peak_; }
  void SetPeak(const TPngImage& picture);
  const TPngImage* Decoration() const { return &decoration_; }
  void SetDecoration(const TPngImage& picture);

  int32_t PeakOffsetX() const { return peakX_; }
  void SetPeakX(int32_t value);
  int32_t PeakOffsetY() const { return peakY_; }
  void SetPeakY(int32_t value);
  int32_t DecorationOffsetX() const { return decorX_; }
  void SetDecorX(int32_t value);
  int32_t DecorationOffsetY() const { return decorY_; }
  void SetDecorY(int32_t value);

  // No check of range or order: Min, Max and Position take any values.
  int64_t Min() const { return min_; }
  void SetMin(int64_t value);
  int64_t Max() const override { return max_; }
  void SetMax(int64_t value) override;
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t value) override;

  // The filled extent along the bar: (Position − Min) · extent / (Max − Min), truncated
  // toward zero and limited to extent; 0 when there is nothing to fill.
  static int64_t FilledExtent(int64_t position, int64_t min, int64_t max, int64_t extent);

 private:
  TPngImage bar_;
  TPngImage background_;
  TPngImage peak_;
  TPngImage decoration_;
  TBitmap offscreen_;
  int32_t peakX_ = 0, peakY_ = 0;
  int32_t decorX_ = 0, decorY_ = 0;
  int64_t position_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 100;
  TProgressDirection direction_ = pdLeftToRight;
};

}  // namespace controls
