// A small fixed-size thread pool for I/O-bound work (photo screening and tagging, the preview),
// sized by the caller from io_workers.
//
// submit() queues a task and returns a future carrying its result or its exception.
// parallel_map() runs a function over items and gathers the results in input order; the first
// exception (in input order) is rethrown on the calling thread after every started task has
// ended, and tasks not yet started when one fails are skipped. The waiting caller runs queued
// tasks itself, so parallel_map may also be used from inside a pool task without deadlock. An
// optional progress callback sees (done, total) in order and may stop the work (Cancelled).
// Tasks must not share mutable data. The pool itself is safe to use from any thread; the
// destructor runs what is still queued, then joins the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace corvane::core {

class ThreadPool {
 public:
  // At least one worker thread.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

  // Runs one queued task on the calling thread; false when the queue was empty.
  bool run_one_pending();

 private:
  void enqueue(std::function<void()> job);
  void worker_loop();

  std::vector<std::thread> workers_;
  std::deque<std::function<void()>> queue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// Waits for `f`, running queued pool tasks on this thread meanwhile.
template <class T>
void wait_helping(ThreadPool& pool, std::future<T>& f) {
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!pool.run_one_pending()) f.wait();
  }
}

// Answered on the calling thread with (done, total) each time the next result in order is in;
// false stops the work: tasks not yet started are skipped and corvane::Cancelled is thrown once
// the started ones have ended.
using MapProgress = std::function<bool(std::size_t, std::size_t)>;

// fn(i) for i in [0, count), results in index order.
template <class F>
auto parallel_map_index(ThreadPool& pool, std::size_t count, F fn, const MapProgress& progress = {})
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  static_assert(!std::is_void_v<R>, "parallel_map needs a function that returns a value");
  auto skip = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<std::optional<R>>> futures;
  futures.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    futures.push_back(pool.submit([&fn, i, skip]() -> std::optional<R> {
      if (skip->load(std::memory_order_relaxed)) return std::nullopt;
      try {
        return std::optional<R>(fn(i));
      } catch (...) {
        skip->store(true, std::memory_order_relaxed);
        throw;
      }
    }));
  }
  // Every task must have ended before returning: they refer to fn and to the caller's items.
  std::exception_ptr first_error;
  bool stopped = false;
  std::vector<std::optional<R>> gathered;
  gathered.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    wait_helping(pool, futures[i]);
    try {
      gathered.push_back(futures[i].get());
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
      gathered.emplace_back();
    }
    if (progress && !first_error && !stopped && !progress(i + 1, count)) {
      stopped = true;
      skip->store(true, std::memory_order_relaxed);
    }
  }
  if (first_error) std::rethrow_exception(first_error);
  if (stopped) throw corvane::Cancelled();
  std::vector<R> results;
  results.reserve(count);
  for (auto& r : gathered) results.push_back(std::move(*r));
  return results;
}

// fn(item) for every item, results in the items' order.
template <class Container, class F>
auto parallel_map(ThreadPool& pool, const Container& items, F fn,
                  const MapProgress& progress = {}) {
  return parallel_map_index(
      pool, std::size(items), [&](std::size_t i) { return fn(*(std::begin(items) + i)); },
      progress);
}

}  // namespace corvane::core
