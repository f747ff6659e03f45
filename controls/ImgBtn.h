// A button made of pictures: one look each for normal, hover, pressed and disabled,
// switched by the mouse and the enabled state. A look's picture may be a frame strip
// (see FrameStrip.h) that the button plays in a loop on its timer; the frame index is
// shared by all looks, so a change of look keeps the animation's phase.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/WindowSide.h"
#include "controls/toolkit/Image.h"
#include "controls/toolkit/Timer.h"

namespace controls {

enum TImgBtnState { ibsDisabled, ibsDown, ibsOver, ibsUp };

class TImgBtn : public TImage, public platform::IButton {
 public:
  using FrameList = std::vector<std::unique_ptr<TPicture>>;

  explicit TImgBtn(QWidget* owner = nullptr);
  ~TImgBtn() override;

  bool Enabled() const override { return enabled_; }
  // Shows the normal (true) or disabled (false) look's own picture; the next timer
  // tick shows its current frame.
  void SetEnabled(bool enabled) override;

  TPicture* OverPict() { return &overPict_; }
  TPicture* DownPict() { return &downPict_; }
  TPicture* UpPict() { return &upPict_; }
  TPicture* DisPict() { return &disPict_; }
  // Copy the picture into the look, which rebuilds the look's frames.
  void SetOverPict(const TPicture* picture);
  void SetDownPict(const TPicture* picture);
  void SetUpPict(const TPicture* picture);
  void SetDisPict(const TPicture* picture);

  uint32_t FramesCount() const { return framesCount_; }
  // Restarts the animation at frame 0. A new non-zero count rebuilds every look's
  // frames at the next tick; 0 counts as 1 and keeps the frames built so far.
  void SetFramesCount(uint32_t count);
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t milliseconds);

  TImgBtnState State() const { return state_; }
  uint32_t FrameIndex() const { return frameIndex_; }
  const FrameList& OverFrames() const { return overFrames_; }
  const FrameList& DownFrames() const { return downFrames_; }
  const FrameList& UpFrames() const { return upFrames_; }
  const FrameList& DisFrames() const { return disFrames_; }

  // Rebuilds one look's frames from picture: none when the picture is missing, has the
  // control's size or is not a PNG image; the decoded strip when it is a frame strip
  // of FramesCount frames of the control's size; otherwise none, after telling the
  // user that the dimensions do not match.
  void preprocess(const TPicture* picture, FrameList& frames);

  // Change notification of the four look pictures; any other sender is an error.
  void OnChange(TPicture* sender);
  void OnTimer();
  void OnMouseEnter(QObject* sender);
  void OnMouseLeave(QObject* sender);

 protected:
  void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) override;
  void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) override;

 private:
  void ShowLook(TImgBtnState look);
  FrameList* FramesOf(const TPicture* picture);

  TPicture overPict_, downPict_, upPict_, disPict_;
  bool pressed_ = false;
  bool enabled_ = true;
  bool framesBuilt_ = false;
  TTimer timer_;
  uint32_t framesCount_ = 1;
  uint32_t frameIndex_ = 0;
  uint32_t interval_ = 1000;
  FrameList overFrames_, downFrames_, upFrames_, disFrames_;
  TImgBtnState state_ = ibsUp;
};

}  // namespace controls
