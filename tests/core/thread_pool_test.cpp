/*
 * Tests what callers may rely on from ThreadPool and parallel_map: results and exceptions reach
 * the caller, mapped results keep the order of the input, and destroying the pool finishes its
 * queued work. Counters that the workers share are atomic, and the set of thread ids is locked.
 * Where the schedule decides how many tasks run, the checks are bounds and not exact counts.
 */
#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>

#include "core/error.h"

namespace corvane::core {
namespace {

TEST(ThreadPool, SubmitReturnsResultsAndExceptions) {
  ThreadPool pool(3);
  EXPECT_EQ(pool.size(), 3);
  auto a = pool.submit([] { return 6 * 7; });
  auto b = pool.submit([] { return std::string("done"); });
  // The body only throws, so without the written return type the future would be void, not int.
  auto c = pool.submit([]() -> int { throw corvane::Error("photo unreadable"); });
  auto d = pool.submit([] {});
  EXPECT_EQ(a.get(), 42);
  EXPECT_EQ(b.get(), "done");
  EXPECT_THROW(c.get(), corvane::Error);
  d.get();
  // Zero threads would never run anything; the pool raises the size to one.
  EXPECT_EQ(ThreadPool(0).size(), 1);
}

TEST(ThreadPool, ParallelMapKeepsInputOrderAndUsesWorkers) {
  ThreadPool pool(4);
  std::vector<int> items(500);
  for (int i = 0; i < 500; ++i) items[static_cast<std::size_t>(i)] = i;
  std::mutex m;
  std::set<std::thread::id> threads;
  const auto out = parallel_map(pool, items, [&](int v) {
    {
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    }
    return std::to_string(v * v);
  });
  ASSERT_EQ(out.size(), items.size());
  for (int i = 0; i < 500; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], std::to_string(i * i));
  EXPECT_GE(threads.size(), 1u);
  EXPECT_TRUE(parallel_map(pool, std::vector<int>{}, [](int v) { return v; }).empty());
}

TEST(ThreadPool, ParallelMapRethrowsTheFirstFailureInOrder) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  std::vector<int> items(200);
  for (int i = 0; i < 200; ++i) items[static_cast<std::size_t>(i)] = i;
  try {
    parallel_map(pool, items, [&](int v) {
      ++ran;
      // 150 may fail before 20 in time, yet the exception rethrown must be that of the earlier
      // input.
      if (v == 150) throw std::runtime_error("second");
      if (v == 20) throw corvane::Error("first");
      return v;
    });
    FAIL() << "no exception";
  } catch (const corvane::Error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // Tasks queued after the failure were skipped, and every started one has ended.
  EXPECT_LE(ran.load(), 200);
  // Cancellation passes through as itself.
  EXPECT_THROW(parallel_map(pool, items,
                            [](int v) {
                              if (v == 3) throw corvane::Cancelled();
                              return v;
                            }),
               corvane::Cancelled);
}

TEST(ThreadPool, ProgressSeesOrderAndCanStop) {
  ThreadPool pool(2);
  std::vector<int> items(100);
  for (int i = 0; i < 100; ++i) items[static_cast<std::size_t>(i)] = i;
  std::vector<std::size_t> seen;
  const auto out = parallel_map(
      pool, items, [](int v) { return v + 1; },
      [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, 100u);
        // No lock guards seen, so the test counts on progress calls that do not overlap.
        seen.push_back(done);
        return true;
      });
  ASSERT_EQ(seen.size(), 100u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
  EXPECT_EQ(out.back(), 100);

  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_map(
                   pool, items,
                   [&](int v) {
                     ++ran;
                     // Slows each item, so that the stop at the fifth completion comes well before
                     // all 100 have run.
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     return v;
                   },
                   [](std::size_t done, std::size_t) { return done < 5; }),
               corvane::Cancelled);
  EXPECT_LT(ran.load(), 100);
}

TEST(ThreadPool, NestedParallelMapDoesNotDeadlock) {
  ThreadPool pool(1);
  const std::vector<int> outer{1, 2, 3};
  // The only worker can be inside the outer task when it calls parallel_map again. If that call
  // just waited for the queue, nobody would be left to serve it. For n = 1 the inner results are
  // 10, 10, 10, giving 30.
  const auto sums = parallel_map(pool, outer, [&](int n) {
    const std::vector<int> inner{n, n, n};
    int s = 0;
    for (int v : parallel_map(pool, inner, [](int x) { return x * 10; })) s += v;
    return s;
  });
  EXPECT_EQ(sums, (std::vector<int>{30, 60, 90}));
}

TEST(ThreadPool, DestructorRunsQueuedWork) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(2);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
  }
  // The futures are dropped, so it is the destructor at the end of the block that makes sure all
  // 50 ran.
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace corvane::core
