// A small ordered worker pool for per-photo jobs: run job(i) for every index on a few threads and
// hand each result to the calling thread in index order as soon as it and all before it are done.
//
// Workers share nothing but the index counter. A job that throws has its exception rethrown on the
// calling thread at its turn. When `done` throws, no further job starts, the running ones finish,
// and the exception leaves _run_ordered. workers = 0 means one per hardware thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::photos {

template <class R>
void _run_ordered(std::size_t n, std::size_t workers, const std::function<R(std::size_t)>& job,
                  const std::function<void(std::size_t, R&)>& done) {
  if (n == 0) return;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers = std::clamp<std::size_t>(workers, 1, n);

  std::vector<std::optional<R>> results(n);
  std::vector<std::exception_ptr> errors(n);
  std::vector<char> ready(n, 0);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  auto worker = [&] {
    while (!stop.load()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) break;
      std::optional<R> r;
      std::exception_ptr e;
      try {
        r.emplace(job(i));
      } catch (...) {
        e = std::current_exception();
      }
      {
        std::lock_guard lock(m);
        results[i] = std::move(r);
        errors[i] = e;
        ready[i] = 1;
      }
      cv.notify_all();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  auto join_all = [&] {
    stop.store(true);
    for (auto& t : threads)
      if (t.joinable()) t.join();
  };
  try {
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ready[i] != 0; });
      }
      if (errors[i]) std::rethrow_exception(errors[i]);
      done(i, *results[i]);
      results[i].reset();
    }
  } catch (...) {
    join_all();
    throw;
  }
  join_all();
}

}  // namespace corvane::photos
