// Worker processes: a fresh child of a worker program doing one task, with progress, result,
// error, crash and stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/error.h"
#include "core/platform.h"
#include "pipeline/worker.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

TEST(Worker, RoundTripThroughAFreshProcess) {
  nlohmann::json input = {{"flight", "F1"}, {"values", {1.5, 2.5}}};
  auto w = WorkerProcess::start("echo", input, test::test_worker_exe());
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
      WorkerProcess::start("echo", {{"fail", "flight F2: unreadable"}}, test::test_worker_exe());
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

  auto crashing = WorkerProcess::start("echo", {{"crash", true}}, test::test_worker_exe());
  EXPECT_THROW(crashing.run(), corvane::Error);
  EXPECT_FALSE(core::platform::process_alive(crashing.pid()));

  auto unknown = WorkerProcess::start("no_such_task", {}, test::test_worker_exe());
  EXPECT_THROW(unknown.run(), corvane::Error);
}

TEST(Worker, StopKillsTheChild) {
  auto w = WorkerProcess::start("echo", {{"x", 1}}, test::test_worker_exe());
  const long pid = w.pid();
  EXPECT_THROW(w.run([](double, const nlohmann::json&) { return false; }), corvane::Cancelled);
  EXPECT_FALSE(core::platform::process_alive(pid));
}

TEST(Worker, EndsWhenItsInputPipeCloses) {
  // A worker busy for a minute ends as soon as its parent closes its input, which is what the
  // system does for a parent that died.
  auto child =
      core::platform::ChildProcess::start(test::test_worker_exe(), {}, {{WORKER_ENV, "echo"}});
  const auto frame = encode_frame({{"hold", 60.0}});
  ASSERT_TRUE(child.write_stdin(frame.data(), frame.size()));
  std::uint8_t buf[4096];
  ASSERT_GT(child.read_stdout(buf, sizeof buf, 30000), 0);  // the first progress report
  child.close_stdin();
  std::optional<int> status;
  for (int i = 0; i < 3000 && !status; ++i) {
    status = child.poll_exit();
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(status.has_value()) << "the worker outlived its closed input";
  EXPECT_EQ(*status, 1);
}

TEST(Worker, EndsWithinMomentsOfItsParentsDeath) {
  // A parent process starts a worker that stays busy for a minute without a word, then the
  // parent is killed: the worker must not live on.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::close(fds[0]);
    auto w = WorkerProcess::start("echo", {{"hold", 60.0}}, test::test_worker_exe());
    const long pid = w.pid();
    if (::write(fds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  long worker = 0;
  ASSERT_EQ(::read(fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(fds[0]);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  while (core::platform::process_alive(worker) &&
         std::chrono::steady_clock::now() - killed < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double gone_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_FALSE(core::platform::process_alive(worker)) << "the worker outlived its parent";
  if (core::platform::process_alive(worker)) ::kill(static_cast<pid_t>(worker), SIGKILL);
  std::cout << "[ MEASURED ] worker gone " << gone_s << " s after its parent was killed\n";
}

}  // namespace
}  // namespace corvane::pipeline
