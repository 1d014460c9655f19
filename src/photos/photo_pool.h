// Runs one piece of photo work per index on a pool of I/O threads (one file each at a time), with
// the caller's photo progress relayed in order.
//
// The pool has min(count, io_workers) threads, io_workers 0 meaning one per hardware thread.
// Progress is answered on the calling thread with (done, total) each time the next result in order
// is in. A false answer ends the reports only, never the work. A throwing progress callback stops
// the work: tasks not yet started are abandoned, and the callback's exception leaves this call once
// the started ones have ended. An exception of `work` itself leaves the same way.
// Thread-safety: `work` runs concurrently on the pool's threads; `progress` on the caller's only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/thread_pool.h"
#include "photos/quality.h"

namespace corvane::photos {

template <class F>
auto map_photos(std::size_t count, std::size_t io_workers, const PhotoProgress& progress, F work)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  if (count == 0) return {};
  bool report = static_cast<bool>(progress);
  std::exception_ptr progress_error;
  const auto relay = [&](std::size_t done, std::size_t total) {
    if (!report) return true;
    try {
      if (!progress(done, total)) report = false;
      return true;
    } catch (...) {
      progress_error = std::current_exception();
      return false;
    }
  };
  const std::size_t threads =
      io_workers ? io_workers : std::max(1u, std::thread::hardware_concurrency());
  core::ThreadPool pool(static_cast<int>(std::min(count, threads)));
  try {
    return core::parallel_map_index(pool, count, std::move(work), relay);
  } catch (const Cancelled&) {
    if (progress_error) std::rethrow_exception(progress_error);
    throw;
  }
}

}  // namespace corvane::photos
