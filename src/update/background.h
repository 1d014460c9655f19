// One piece of work on its own thread whose result is handed to a Qt object on the UI thread
// (queued). The receiver must own the task. The destructor raises the cancel flag, which the
// work passes to its network calls, and joins the thread, so nothing outlives its owner.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <QMetaObject>
#include <QObject>

namespace corvane::update {

class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask() { cancel_and_join(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs `work(cancel flag)` on a new thread and then `done(result)` on `receiver`'s thread.
  template <typename Work, typename Done>
  void start(QObject* receiver, Work work, Done done) {
    cancel_and_join();
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    // The receiver owns this task, so it outlives the thread; a result queued just before the
    // receiver goes away is dropped by Qt.
    thread_ = std::thread(
        [cancel = cancel_, receiver, work = std::move(work), done = std::move(done)]() mutable {
          auto result = work(*cancel);
          if (cancel->load()) return;
          QMetaObject::invokeMethod(
              receiver,
              [done = std::move(done), result = std::move(result)]() mutable {
                done(std::move(result));
              },
              Qt::QueuedConnection);
        });
  }

  void cancel_and_join() {
    if (cancel_) cancel_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::thread thread_;
};

}  // namespace corvane::update
