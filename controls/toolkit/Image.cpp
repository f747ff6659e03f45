/*
 * Shows one picture and turns Qt's mouse events into handler calls. A change to the picture
 * reaches the control through the picture's change handler, which marks the cached copy stale, may
 * resize the control and schedules a repaint. Painting rebuilds that copy only when it is needed.
 */
#include "controls/toolkit/Image.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace controls {

TImage::TImage(QWidget* owner) : QWidget(owner) {
  picture_.SetOnChange([this](TPicture*) { PictureChanged(); });
}

// The handler captures this, so it is dropped before the members are destroyed.
TImage::~TImage() { picture_.SetOnChange(nullptr); }

void TImage::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  PictureChanged();
}

void TImage::PictureChanged() {
  drawnStale_ = true;
  // An empty picture leaves the control at its last size.
  if (autoSize_ && picture_.Width() > 0 && picture_.Height() > 0 &&
      (picture_.Width() != width() || picture_.Height() != height())) {
    resize(picture_.Width(), picture_.Height());
  }
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  const TGraphic* graphic = picture_.Graphic();
  if (!graphic || graphic->Empty()) return;
  QPainter painter(this);
  const QRect own(0, 0, graphic->Width(), graphic->Height());
  if (const qreal ratio = devicePixelRatioF(); ratio == std::round(ratio)) {
    graphic->Draw(painter, own);
    return;
  }
  // An untouched drawn_ keeps its cacheKey, so device_ can reuse its scaled copy: a 100 × 40
  // picture at ratio 1.5 is scaled to 150 × 60 once, not at every paint.
  if (drawnStale_ || drawn_.size() != own.size()) {
    drawn_ = QImage(own.size(), QImage::Format_ARGB32_Premultiplied);
    drawn_.fill(Qt::transparent);
    QPainter onCopy(&drawn_);
    graphic->Draw(onCopy, own);
    drawnStale_ = false;
  }
  device_.Draw(painter, QPoint(0, 0), drawn_);
}

void TImage::enterEvent(QEnterEvent*) {
  if (onMouseEnter_) onMouseEnter_(this);
}

void TImage::leaveEvent(QEvent*) {
  if (onMouseLeave_) onMouseLeave_(this);
}

void TImage::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) clicked_ = true;
  const QPoint at = event->position().toPoint();
  MouseDown(event->button(), event->modifiers(), at.x(), at.y());
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  // A left press that is released over the control is a click. The control's own
  // button-up handling (a button's look) comes first, then the click.
  const bool click = event->button() == Qt::LeftButton && clicked_ && rect().contains(at);
  // Only a left release ends the pending click; releasing another button in between leaves it
  // armed.
  if (event->button() == Qt::LeftButton) clicked_ = false;
  MouseUp(event->button(), event->modifiers(), at.x(), at.y());
  if (click) Click();
}

void TImage::MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
  if (onMouseDown_) onMouseDown_(this, button, shift, x, y);
}

void TImage::MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
  if (onMouseUp_) onMouseUp_(this, button, shift, x, y);
}

void TImage::Click() {
  if (onClick_) onClick_(this);
}

}  // namespace controls
