#include "window/Label.h"

#include <QPainter>

namespace window {

TLabel::TLabel(QWidget* owner) : QWidget(owner) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

void TLabel::SetCaption(const std::string& caption) { SetCaptionText(QString::fromStdString(caption)); }

void TLabel::SetCaptionText(const QString& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  update();
}

void TLabel::SetAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void TLabel::SetFontColor(const QColor& color) {
  fontColor_ = color;
  update();
}

void TLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(fontColor_);
  // A caption wider than the label is cut at the label's edge, as a fixed-size label does.
  painter.drawText(rect(), static_cast<int>(alignment_ | Qt::AlignTop | Qt::TextSingleLine), caption_);
}

}  // namespace window
