// Worker processes: a fresh child of the corvane executable doing one task, with progress, result,
// error, crash and stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/error.h"
#include "core/platform.h"
#include "pipeline/worker.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

TEST(Worker, RoundTripThroughAFreshProcess) {
  nlohmann::json input = {{"flight", "F1"}, {"values", {1.5, 2.5}}};
  auto w = WorkerProcess::start("echo", input, test::corvane_exe());
  std::vector<double> fractions;
  auto result = w.run([&](double f, const nlohmann::json&) {
    fractions.push_back(f);
    return true;
  });
  EXPECT_EQ(result["echo"], input);
  EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
  EXPECT_NE(result["pid"].get<long>(), static_cast<long>(::getpid()));
  EXPECT_FALSE(core::platform::process_alive(w.pid()));
}

TEST(Worker, ErrorCrashAndUnknownTaskBecomeErrors) {
  auto failing =
      WorkerProcess::start("echo", {{"fail", "flight F2: unreadable"}}, test::corvane_exe());
  EXPECT_THROW(
      {
        try {
          failing.run();
        } catch (const corvane::Error& e) {
          EXPECT_STREQ(e.what(), "flight F2: unreadable");
          throw;
        }
      },
      corvane::Error);

  auto crashing = WorkerProcess::start("echo", {{"crash", true}}, test::corvane_exe());
  EXPECT_THROW(crashing.run(), corvane::Error);
  EXPECT_FALSE(core::platform::process_alive(crashing.pid()));

  auto unknown = WorkerProcess::start("no_such_task", {}, test::corvane_exe());
  EXPECT_THROW(unknown.run(), corvane::Error);
}

TEST(Worker, StopKillsTheChild) {
  auto w = WorkerProcess::start("echo", {{"x", 1}}, test::corvane_exe());
  const long pid = w.pid();
  EXPECT_THROW(w.run([](double, const nlohmann::json&) { return false; }), corvane::Cancelled);
  EXPECT_FALSE(core::platform::process_alive(pid));
}

}  // namespace
}  // namespace corvane::pipeline
