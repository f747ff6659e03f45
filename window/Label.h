// A text label of the skinned window: its caption drawn over whatever lies beneath, in
// its font, colour and alignment. It takes no mouse presses: the window decides what a
// press on a label does. The update run reaches it through ILabel.
#pragma once

#include <QColor>
#include <QWidget>

#include <atomic>
#include <string>

#include "platform/WindowSide.h"

namespace window {

class TLabel : public QWidget, public platform::ILabel {
 public:
  explicit TLabel(QWidget* owner);

  std::string Caption() const override { return caption_.toStdString(); }
  void SetCaption(const std::string& caption) override;
  QString CaptionText() const { return caption_; }
  void SetCaptionText(const QString& caption);
  bool Visible() const override { return !isHidden(); }
  void SetVisible(bool visible) override { setVisible(visible); }
  // Read by the update run's worker while the window may write it: atomic.
  int Tag() const override { return tag_.load(); }
  void SetTag(int tag) override { tag_.store(tag); }

  void SetAlignment(Qt::Alignment alignment);
  Qt::Alignment Alignment() const { return alignment_; }
  void SetFontColor(const QColor& color);
  QColor FontColor() const { return fontColor_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  QColor fontColor_ = Qt::black;
  std::atomic<int> tag_{0};
};

}  // namespace window
