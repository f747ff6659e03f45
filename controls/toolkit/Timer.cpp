#include "controls/toolkit/Timer.h"

#include <algorithm>
#include <climits>

namespace controls {

TTimer::TTimer(QObject* owner) : timer_(owner) {
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onTimer_) onTimer_();
  });
  Restart();
}

TTimer::~TTimer() { timer_.stop(); }

void TTimer::SetInterval(unsigned milliseconds) {
  interval_ = milliseconds;
  Restart();
}

void TTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Restart();
}

void TTimer::Restart() {
  timer_.stop();
  // A zero interval means a stopped timer, as a timer that never waits is useless here.
  if (!enabled_ || interval_ == 0) return;
  timer_.start(static_cast<int>(std::min<unsigned>(interval_, INT_MAX)));
}

}  // namespace controls
