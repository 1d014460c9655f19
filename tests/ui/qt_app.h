// The one QApplication of the desktop test binary (offscreen platform set by CTest), and a wait
// that keeps the event loop turning until a condition holds.
#pragma once

#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

namespace corvane::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "corvane_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// True once `done` holds; false when it did not within `limit_ms` (a generous bound, not a
// measurement).
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace corvane::test
