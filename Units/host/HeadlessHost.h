// A window without a window system: labels, bars and buttons that only hold their
// values, and a desktop whose boxes are answered at once. The headless updater and the
// engine's tests run the real engine against it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Units/run/DownloadSettings.h"
#include "Units/run/EnglishTexts.h"
#include "platform/WindowSide.h"
#include "platform/Desktop.h"

namespace units {

class HeadlessLabel : public ILabel {
 public:
  // Called on the window's thread after each caption change.
  std::function<void(const std::string&)> onCaption;

  std::string Caption() const override { return caption_; }
  void SetCaption(const std::string& caption) override {
    caption_ = caption;
    if (onCaption) onCaption(caption_);
  }
  bool Visible() const override { return visible_; }
  void SetVisible(bool visible) override { visible_ = visible; }
  int Tag() const override { return tag_; }
  void SetTag(int tag) override { tag_ = tag; }

 private:
  std::string caption_;
  bool visible_ = true;
  std::atomic<int> tag_{0};
};

class HeadlessBar : public IProgressBar {
 public:
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = position; }
  int64_t Max() const override { return max_; }
  void SetMax(int64_t max) override { max_ = max; }

 private:
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> max_{100};
};

class HeadlessButton : public IButton {
 public:
  bool Enabled() const override { return enabled_; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }

 private:
  std::atomic<bool> enabled_{false};
};

// The controls a run reports to, with the English texts.
struct HeadlessWindow {
  HeadlessLabel lblStatus, downloadStatus, speedStatus;
  HeadlessBar file_progress, total_progress;
  HeadlessButton StartBtn, FullCheckBtn;
  TextList texts{EnglishTexts()};

  // A DownloadSettings wired to these controls.
  DownloadSettings Settings(const std::string& address, const std::string& gamePath, bool fullCheck);
};

// Records every box, error and close action; optionally forwards each as it happens.
// Boxes and errors reach standard error as on every desktop, or `onErrorLine` when set.
class RecordingDesktop : public platform::Desktop {
 public:
  struct Box {
    std::string caption, text;
    platform::MbIcon icon;
  };

  std::function<void(const Box&)> onBox;
  std::function<void(const std::string&)> onError;
  std::function<void()> onClose;
  std::function<void()> onTerminate;
  std::function<void(const std::string&)> onErrorLine;

  void CloseAction(int exitCode) override;
  void TerminateApplication() override;

  std::vector<Box> Boxes() const;
  std::vector<std::string> Errors() const;
  bool Closed() const { return closed_; }
  // The exit code the last close action asked for.
  int CloseExitCode() const { return closeExitCode_; }
  bool Terminated() const { return terminated_; }

 protected:
  void ShowMessageBox(const std::string& text, const std::string& caption, platform::MbIcon icon) override;
  void ShowErrorDisplay(const std::string& message) override;
  void WriteErrorLine(const std::string& line) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Box> boxes_;
  std::vector<std::string> errors_;
  std::atomic<bool> closed_{false};
  std::atomic<int> closeExitCode_{0};
  std::atomic<bool> terminated_{false};
};

}  // namespace units
