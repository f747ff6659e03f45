// A repeating timer that fires on the thread that owns it (the window's thread).
#pragma once

#include <QTimer>

#include <functional>

namespace controls {

class TTimer {
 public:
  // Starts enabled with an interval of 1000 ms.
  explicit TTimer(QObject* owner = nullptr);
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  unsigned Interval() const { return interval_; }
  void SetInterval(unsigned milliseconds);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  void SetOnTimer(std::function<void()> handler) { onTimer_ = std::move(handler); }

 private:
  void Restart();
  QTimer timer_;
  unsigned interval_ = 1000;
  bool enabled_ = true;
  std::function<void()> onTimer_;
};

}  // namespace controls
