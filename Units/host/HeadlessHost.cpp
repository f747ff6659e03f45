#include "Units/host/HeadlessHost.h"

namespace units {

DownloadSettings HeadlessWindow::Settings(const std::string& address, const std::string& gamePath,
                                          bool fullCheck) {
  DownloadSettings s;
  s.address = address;
  s.gamePath = gamePath;
  s.fullCheck = fullCheck;
  s.statusLabel = &lblStatus;
  s.sizeLabel = &downloadStatus;
  s.speedLabel = &speedStatus;
  s.fileBar = &file_progress;
  s.totalBar = &total_progress;
  s.startButton = &StartBtn;
  s.fullCheckButton = &FullCheckBtn;
  s.texts = &texts;
  return s;
}

void RecordingDesktop::ShowMessageBox(const std::string& text, const std::string& caption, platform::MbIcon icon) {
  Box box{caption, text, icon};
  {
    std::lock_guard lock(mutex_);
    boxes_.push_back(box);
  }
  if (onBox) onBox(box);
}

void RecordingDesktop::ShowErrorDisplay(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    errors_.push_back(message);
  }
  if (onError) onError(message);
}

void RecordingDesktop::WriteErrorLine(const std::string& line) {
  if (onErrorLine) {
    onErrorLine(line);
  } else {
    Desktop::WriteErrorLine(line);
  }
}

void RecordingDesktop::CloseAction(int exitCode) {
  closeExitCode_ = exitCode;
  closed_ = true;
  if (onClose) onClose();
}

void RecordingDesktop::TerminateApplication() {
  terminated_ = true;
  if (onTerminate) onTerminate();
}

std::vector<RecordingDesktop::Box> RecordingDesktop::Boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::vector<std::string> RecordingDesktop::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace units
