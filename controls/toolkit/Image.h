// A control that shows one picture and reports the mouse: entering and leaving, buttons
// going down and up, and clicks (left button pressed and released over the control).
#pragma once

#include <QWidget>

#include <functional>

#include "controls/toolkit/DeviceScale.h"
#include "controls/toolkit/Graphics.h"

namespace controls {

using TNotifyEvent = std::function<void(QObject* sender)>;
using TMouseEvent =
    std::function<void(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)>;

class TImage : public QWidget {
 public:
  explicit TImage(QWidget* owner = nullptr);
  ~TImage() override;

  // The picture shown at the control's top-left corner in its own size.
  TPicture* Picture() { return &picture_; }
  const TPicture* Picture() const { return &picture_; }

  // With AutoSize set, the control takes the size of every non-empty picture shown.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize);

  virtual bool Enabled() const { return isEnabled(); }
  virtual void SetEnabled(bool enabled) { setEnabled(enabled); }

  void SetOnClick(TNotifyEvent handler) { onClick_ = std::move(handler); }
  void SetOnMouseEnter(TNotifyEvent handler) { onMouseEnter_ = std::move(handler); }
  void SetOnMouseLeave(TNotifyEvent handler) { onMouseLeave_ = std::move(handler); }
  void SetOnMouseDown(TMouseEvent handler) { onMouseDown_ = std::move(handler); }
  void SetOnMouseUp(TMouseEvent handler) { onMouseUp_ = std::move(handler); }

 protected:
  // Button notifications; the base versions raise the OnMouseDown and OnMouseUp events.
  virtual void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  virtual void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  virtual void Click();

  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void PictureChanged();

  TPicture picture_;
  // At a device pixel ratio other than 1 the picture is drawn through a copy at the
  // device's resolution (DeviceScale.h), made again when the picture changes.
  QImage drawn_;
  bool drawnStale_ = true;
  DeviceScaledImage device_;
  bool autoSize_ = false;
  bool clicked_ = false;  // the left button went down over the control
  TNotifyEvent onClick_, onMouseEnter_, onMouseLeave_;
  TMouseEvent onMouseDown_, onMouseUp_;
};

}  // namespace controls
