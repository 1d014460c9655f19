// The one QApplication of a desktop test binary (Qt's offscreen platform, set by CTest): made by
// the global test environment before the first test, or by the first qt_app() call, whichever
// comes first, and shared by every test. Helpers that let queued calls run.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QStringList>
#include <QThread>

namespace corvane::test {

inline QApplication& qt_app() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "corvane_test";
  static char* argv[] = {name, nullptr};
  return *new QApplication(argc, argv);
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

// Texts of the message boxes `window` has open; closes them.
inline QStringList take_messages(QWidget* window) {
  QStringList texts;
  for (auto* box : window->findChildren<QMessageBox*>()) {
    if (!box->isVisible()) continue;
    texts << box->text();
    box->close();
  }
  QCoreApplication::processEvents();
  return texts;
}

// Makes the application before the first test and removes it after the last.
class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { app_ = &qt_app(); }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

// Lets queued calls and deferred deletions run.
inline void drain_events() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

}  // namespace corvane::test
