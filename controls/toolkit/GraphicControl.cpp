#include "controls/toolkit/GraphicControl.h"

#include <QPainter>

namespace controls {

TGraphicControl::TGraphicControl(QWidget* owner) : QWidget(owner) {
  // The whole surface is drawn on every paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QImage& TGraphicControl::Canvas() {
  if (canvas_.width() != width() || canvas_.height() != height()) {
    canvas_ = QImage(width(), height(), QImage::Format_RGB888);
    canvas_.fill(Qt::white);
  }
  return canvas_;
}

void TGraphicControl::Repaint() {
  Paint();
  presentPending_ = true;
  update();
}

void TGraphicControl::paintEvent(QPaintEvent*) {
  // An expose from the window system: draw afresh unless a direct Paint just did.
  if (!presentPending_ || canvas_.size() != size()) Paint();
  presentPending_ = false;
  QPainter painter(this);
  device_.Draw(painter, QPoint(0, 0), Canvas());
}

}  // namespace controls
