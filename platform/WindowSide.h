// What the update engine sees of the window: labels, progress bars, buttons and the
// texts of the current language. The launcher window and the headless host implement
// these. Every call except TextList's is made on the window's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class ILabel {
 public:
  virtual ~ILabel() = default;
  virtual std::string Caption() const = 0;  // UTF-8
  virtual void SetCaption(const std::string& caption) = 0;
  virtual bool Visible() const = 0;
  virtual void SetVisible(bool visible) = 0;
  // The status label's Tag: the index of the text it shows (negated when a path
  // follows). The worker writes it directly, so implementations keep it atomic.
  virtual int Tag() const = 0;
  virtual void SetTag(int tag) = 0;
};

class IProgressBar {
 public:
  virtual ~IProgressBar() = default;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t position) = 0;
  // Read directly by the worker (list-transfer size text) while the window may only
  // change it inside a report the worker waits for.
  virtual int64_t Max() const = 0;
  virtual void SetMax(int64_t max) = 0;
};

class IButton {
 public:
  virtual ~IButton() = default;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
};

// The texts of the current language; line i is text base + i of the string table. The
// worker reads lines while the window may replace them on a language switch, so both go
// through one lock.
class TextList {
 public:
  TextList() = default;
  explicit TextList(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  // Line i, or the empty text when the list is shorter.
  std::string Line(size_t i) const {
    std::lock_guard lock(mutex_);
    return i < lines_.size() ? lines_[i] : std::string();
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  void Replace(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    lines_ = std::move(lines);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform
