/*
 * Plays the button's animation and follows the mouse by assigning a picture to the inherited
 * TImage. The four look pictures are the source; preprocess turns each into a frame list, and
 * ShowLook picks from the list or falls back to the look's own picture when the list is empty. The
 * mouse handlers and SetEnabled record the look in state_, which OnTimer reads on the next tick to
 * continue with the right frames.
 */
#include "controls/ImgBtn.h"

#include <string>

#include "controls/FrameStrip.h"
#include "platform/Desktop.h"
#include "platform/Exception.h"

namespace controls {

TImgBtn::TImgBtn(QWidget* owner) : TImage(owner), timer_(this) {
  for (TPicture* look : {&overPict_, &downPict_, &upPict_, &disPict_}) {
    look->SetOnChange([this](TPicture* sender) { OnChange(sender); });
  }
  SetOnMouseEnter([this](QObject* sender) { OnMouseEnter(sender); });
  SetOnMouseLeave([this](QObject* sender) { OnMouseLeave(sender); });
  timer_.SetOnTimer([this] { OnTimer(); });
}

// The frame lists are declared after the pictures and the timer, so they are destroyed first.
// Stopping the timer and dropping the handlers beforehand keeps a late call from reaching
// destroyed lists.
TImgBtn::~TImgBtn() {
  timer_.SetEnabled(false);
  for (TPicture* look : {&overPict_, &downPict_, &upPict_, &disPict_}) look->SetOnChange(nullptr);
}

void TImgBtn::SetEnabled(bool enabled) {
  if (enabled) {
    Picture()->Assign(&upPict_);
    state_ = ibsUp;
  } else {
    Picture()->Assign(&disPict_);
    state_ = ibsDisabled;
  }
  update();
  TImage::SetEnabled(enabled);
  enabled_ = enabled;
}

// The look's own picture reports its change (and builds the frames); the second build
// from the caller's picture is how the button has always behaved, so a strip of the
// wrong size is reported twice.
void TImgBtn::SetOverPict(const TPicture* picture) {
  overPict_.Assign(picture);
  preprocess(picture, overFrames_);
}

void TImgBtn::SetDownPict(const TPicture* picture) {
  downPict_.Assign(picture);
  preprocess(picture, downFrames_);
}

void TImgBtn::SetUpPict(const TPicture* picture) {
  upPict_.Assign(picture);
  preprocess(picture, upFrames_);
}

void TImgBtn::SetDisPict(const TPicture* picture) {
  disPict_.Assign(picture);
  preprocess(picture, disFrames_);
}

// Set the control's size and this count before the pictures: a 158 × 1728 strip on a 158 × 36
// button matches only a count of 48 and brings up the message box with any other.
void TImgBtn::SetFramesCount(uint32_t count) {
  frameIndex_ = 0;
  if (count == 0) {
    // The count must stay above 0, because OnTimer takes a remainder by it.
    framesCount_ = 1;
    return;
  }
  framesCount_ = count;
  framesBuilt_ = false;
}

void TImgBtn::SetInterval(uint32_t milliseconds) {
  interval_ = milliseconds;
  timer_.SetInterval(milliseconds);
}

void TImgBtn::preprocess(const TPicture* picture, FrameList& frames) {
  frames.clear();
  if (!picture) return;
  const int w = width();
  const int h = height();
  // A still picture needs no frames; the list stays empty and ShowLook uses the look's own
  // picture.
  if (picture->Width() == w && picture->Height() == h) return;
  const TPngImage* strip = picture->Png();
  if (!strip) return;
  if (IsFrameStrip(*strip, w, h, framesCount_)) {
    for (TPngImage& frame : DecodeFrameStrip(*strip, w, h, framesCount_)) {
      auto shown = std::make_unique<TPicture>();
      shown->Assign(&frame);
      frames.push_back(std::move(shown));
    }
    return;
  }
  const std::string text = "Wymiarowości się nie zgadzają w \"" + objectName().toStdString() + "\".";
  // The actual size comes first, then the expected one, such as "158x1700; 158x1728".
  const std::string caption = std::to_string(strip->Width()) + "x" + std::to_string(strip->Height()) + "; " +
                              std::to_string(w) + "x" +
                              std::to_string(static_cast<int64_t>(framesCount_) * h);
  platform::MessageBox(text, caption, platform::MbIcon::None);
}

// Matches by address, not content, so a caller's copy of a look picture yields null and OnChange
// raises an exception.
TImgBtn::FrameList* TImgBtn::FramesOf(const TPicture* picture) {
  if (picture == &overPict_) return &overFrames_;
  if (picture == &downPict_) return &downFrames_;
  if (picture == &upPict_) return &upFrames_;
  if (picture == &disPict_) return &disFrames_;
  return nullptr;
}

void TImgBtn::OnChange(TPicture* sender) {
  FrameList* frames = FramesOf(sender);
  if (!frames) throw platform::Exception("Invalid picture!");
  preprocess(sender, *frames);
}

void TImgBtn::ShowLook(TImgBtnState look) {
  TPicture* own = &upPict_;
  FrameList* frames = &upFrames_;
  switch (look) {
    case ibsDisabled: own = &disPict_, frames = &disFrames_; break;
    case ibsDown: own = &downPict_, frames = &downFrames_; break;
    case ibsOver: own = &overPict_, frames = &overFrames_; break;
    case ibsUp: break;
  }
  // An index of 40 on a list of 12 frames shows frame 4.
  if (frames->empty()) {
    Picture()->Assign(own);
  } else {
    // Lists built before a change of FramesCount may be shorter than the index runs.
    Picture()->Assign((*frames)[frameIndex_ % frames->size()].get());
  }
}

void TImgBtn::OnTimer() {
  if (!framesBuilt_) {
    // Set before the builds, so that a tick arriving while one of them reports a mismatch does not
    // start them again.
    framesBuilt_ = true;
    preprocess(&overPict_, overFrames_);
    preprocess(&downPict_, downFrames_);
    preprocess(&upPict_, upFrames_);
    preprocess(&disPict_, disFrames_);
  }
  ShowLook(state_);
  // Advanced after showing, so the first tick after SetFramesCount shows frame 0; with 48 frames,
  // index 47 is followed by 0.
  frameIndex_ = (frameIndex_ + 1) % framesCount_;
}

void TImgBtn::OnMouseEnter(QObject*) {
  // While the button is held down, crossing its edge does not replace the pressed look.
  if (!enabled_ || pressed_) return;
  ShowLook(ibsOver);
  state_ = ibsOver;
}

void TImgBtn::OnMouseLeave(QObject*) {
  if (!enabled_ || pressed_) return;
  ShowLook(ibsUp);
  state_ = ibsUp;
}

void TImgBtn::MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
  if (button == Qt::LeftButton && enabled_) {
    ShowLook(ibsDown);
    pressed_ = true;
    state_ = ibsDown;
  }
  TImage::MouseDown(button, shift, x, y);
}

void TImgBtn::MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
  if (button == Qt::LeftButton && enabled_) {
    ShowLook(ibsUp);
    state_ = ibsUp;
  }
  // Cleared even if the button was disabled during the press; otherwise OnMouseEnter and
  // OnMouseLeave would stay blocked after it is enabled again.
  pressed_ = false;
  TImage::MouseUp(button, shift, x, y);
}

}  // namespace controls
