// One QApplication for the whole test program, made before the first test and removed after the
// last (Qt's widgets need it; the platform comes from QT_QPA_PLATFORM set by CTest).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

namespace corvane::ui::test {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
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

}  // namespace corvane::ui::test
