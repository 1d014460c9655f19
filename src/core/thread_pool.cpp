/*
 * Workers sleep on one condition variable and take jobs from the front of a shared queue; one
 * mutex guards both the queue and the stop flag.
 */
#include "core/thread_pool.h"

#include <algorithm>

namespace corvane::core {

ThreadPool::ThreadPool(int threads) {
  const int n = std::max(1, threads);
  workers_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool ThreadPool::run_one_pending() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  // Runs outside the lock, so the job may itself submit work or call run_one_pending without
  // deadlock.
  job();
  return true;
}

void ThreadPool::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // The condition is tested before sleeping, so a notification sent while this worker was busy
      // is not lost.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Queued work still runs at shutdown: its futures are awaited by someone.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace corvane::core
