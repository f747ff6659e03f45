// A control without a window of its own that draws itself through Paint. Paint draws on
// Canvas(), the control's surface of its own size; the surface is then shown on screen
// at the next screen update. A control may call Paint directly to redraw at once.
#pragma once

#include <QImage>
#include <QWidget>

#include "controls/toolkit/DeviceScale.h"

namespace controls {

class TGraphicControl : public QWidget {
 public:
  explicit TGraphicControl(QWidget* owner = nullptr);

  // Draws the control's current look on Canvas().
  virtual void Paint() = 0;

  // The control's surface: Width() × Height() pixels, 24-bit colour.
  QImage& Canvas();
  const QImage& Canvas() const { return canvas_; }

 protected:
  // Paints at once and shows the result at the next screen update, without asking
  // Paint a second time.
  void Repaint();
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage canvas_;
  DeviceScaledImage device_;  // the surface at the device's resolution
  bool presentPending_ = false;  // the surface holds a frame that Paint drew directly
};

}  // namespace controls
