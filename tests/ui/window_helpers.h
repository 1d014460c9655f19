// Small helpers of the window tests: settings that keep a job small and off the network, and a
// probe of the UI thread's longest pause.
#pragma once

#include <algorithm>
#include <string>

#include <QElapsedTimer>
#include <QTimer>

#include "core/settings.h"

namespace corvane::test {

// GPS only, no preview, no environment data or sharing, the first run done.
inline core::AppSettings quiet_settings(const std::string& language = "en") {
  core::AppSettings s;
  s.language = language;
  s.systems = "G";
  s.ortho_preview = false;
  s.environment_data = false;
  s.telemetry_enabled = false;
  s.onboarding_done = true;
  return s;
}

// The longest gap between two ticks of a 5 ms timer on the UI thread while the probe runs: how
// long the window could not paint or react.
class PauseProbe {
 public:
  PauseProbe() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
  }
  void start() {
    clock_.start();
    last_ = 0;
    timer_.start();
  }
  void stop() { timer_.stop(); }
  qint64 longest_ms() const { return longest_; }
  qint64 elapsed_ms() const { return clock_.elapsed(); }

 private:
  QElapsedTimer clock_;
  QTimer timer_;
  qint64 last_ = 0, longest_ = 0;
};

}  // namespace corvane::test
