// Background workers: results and failures come back as signals on the UI thread, workers live
// on without a reference, and a cancelled or quit job leaves no process and no half file behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include <QSignalSpy>
#include <QTest>

#include "i18n/translator.h"
#include "pipeline/run.h"
#include "pipeline/worker.h"
#include "qt_app.h"
#include "rinex/antex.h"
#include "sample_job.h"
#include "support/test_support.h"
#include "ui/workers.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// Spins the event loop for up to two minutes until no worker is counted as running, so queued
// signals are delivered while it waits. The drain afterwards picks up what was posted just as the
// last worker ended. Callers check the returned flag before they read what their slots collected.
bool wait_until_idle() {
  const bool idle = QTest::qWaitFor([] { return running_workers() == 0; }, 120000);
  test::drain_events();
  return idle;
}

TEST(Workers, ACallRunsOffTheUiThreadWithoutAReferenceKept) {
  auto* ui_thread = QThread::currentThread();
  // Atomic because the worker thread writes it and the UI thread reads it.
  std::atomic<QThread*> ran_on{nullptr};
  QObject receiver;
  QVariant got;
  {
    auto* w = new CallWorker([&] {
      ran_on = QThread::currentThread();
      return QVariant(42);
    });
    // Naming receiver as the context makes the slot run in its thread, the UI thread, so got needs
    // no lock.
    QObject::connect(w, &CallWorker::finished, &receiver, [&](const QVariant& v) {
      EXPECT_EQ(QThread::currentThread(), ui_thread);  // delivered as a queued call
      got = v;
    });
    // Started only after the connection is made, since a call this short could otherwise finish
    // before anyone listens.
    start_in_thread(w);
  }
  ASSERT_TRUE(wait_until_idle());
  EXPECT_EQ(got.toInt(), 42);
  EXPECT_NE(ran_on.load(), ui_thread);
  EXPECT_EQ(running_workers(), 0);
}

TEST(Workers, CallFailuresCarryTheirCode) {
  QObject receiver;
  std::vector<std::pair<QString, QString>> failures;
  // Round 0 throws a plain exception, which must arrive under the general code "server"; round 1
  // throws a CodedError, whose own code must survive. The lambda copies coded because the loop has
  // moved on by the time the worker runs.
  for (int coded = 0; coded < 2; ++coded) {
    auto* w = new CallWorker([coded]() -> QVariant {
      if (coded) throw CodedError("no_such_channel", "unknown channel");
      throw std::runtime_error("connection refused");
    });
    QObject::connect(w, &CallWorker::failed, &receiver,
                     [&](const QString& c, const QString& m) { failures.emplace_back(c, m); });
    start_in_thread(w);
  }
  ASSERT_TRUE(wait_until_idle());
  ASSERT_EQ(failures.size(), 2u);
  // The two workers may fail in either order; sorting puts "no_such_channel" before "server" and
  // makes the checks below independent of timing.
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures[0], std::make_pair(QString("no_such_channel"), QString("unknown channel")));
  EXPECT_EQ(failures[1], std::make_pair(QString("server"), QString("connection refused")));
}

TEST(Workers, ADownloadReportsEveryBlockAndStopsOnCancel) {
  QObject receiver;
  std::vector<qint64> totals;
  QString failed_code;
  auto* w = new DownloadWorker(
      "https://example.invalid/setup.exe", "/nowhere/setup.exe",
      [](const std::string&, const fs::path& dest, const DownloadWorker::Progress& progress) {
        for (std::uint64_t done = 1; done <= 1000; ++done)
          if (!progress(done * 100, 0)) throw std::runtime_error("download cancelled");
        return dest;
      });
  // On the worker thread, so that the cancel lands at the third block exactly.
  QObject::connect(
      w, &DownloadWorker::progressed, w,
      [&, w](qint64, qint64 total) {
        // Written on the worker thread without a lock; the test reads it only after
        // wait_until_idle has returned.
        totals.push_back(total);
        if (totals.size() == 3) w->cancel();
      },
      Qt::DirectConnection);
  QObject::connect(w, &DownloadWorker::failed, &receiver,
                   [&](const QString& code, const QString&) { failed_code = code; });
  QObject::connect(w, &DownloadWorker::finished, &receiver,
                   [&](const QString&) { ADD_FAILURE() << "a cancelled download finished"; });
  start_in_thread(w);
  ASSERT_TRUE(wait_until_idle());
  EXPECT_EQ(failed_code, QStringLiteral("download"));
  // Exactly three, because the direct slot cancels inside the third progress call, before the loop
  // can offer a fourth block.
  EXPECT_EQ(totals.size(), 3u);
  for (auto t : totals) EXPECT_EQ(t, 0);
}

// Sixty flights solved side by side, reporting in turn 6 000 times within one second: the window
// gets each stage's start, each flight's first report and a few a second, never a backlog; while
// it has not taken the last report, only those that must be shown reach it.
TEST(Workers, TheProgressGateKeepsTheWindowCurrent) {
  using namespace std::chrono_literals;
  // Bounds on how many of the 6000 reports may pass. With nothing outstanding, the 60 first
  // reports pass plus at most one per 40 ms: 1000 / 40 = 25, and one more for the edge. With one
  // report outstanding, only the 60 first ones pass.
  struct Case {
    int outstanding;
    int min_passed, max_passed;
  };
  for (const Case c : {Case{0, 60, 60 + 26}, Case{1, 60, 60}}) {
    ProgressGate gate(40ms);
    const auto t0 = ProgressGate::Clock::now();
    int passed = 0;
    std::set<std::string> first;
    for (int i = 0; i < 6000; ++i) {
      const std::string flight = "DJI_" + std::to_string(i % 60);
      // Spreads the reports evenly over one second of made-up time, so the test never sleeps:
      // report 6 falls at 1000 us, the last one, 5999, at 999833 us. The LL keeps the product,
      // nearly 6e9, from overflowing a 32-bit int.
      const auto now = t0 + std::chrono::microseconds(i * 1000000LL / 6000);
      const nlohmann::json info = {{"stage", "ppk"}, {"flight", flight}};
      // Nothing can be outstanding before the very first report, so it is offered with 0 in both
      // cases.
      if (gate.pass(0.5 * i / 6000.0, info, now, i == 0 ? 0 : c.outstanding)) {
        ++passed;
        first.insert(flight);
      }
    }
    EXPECT_GE(passed, c.min_passed) << c.outstanding;
    EXPECT_LE(passed, c.max_passed) << c.outstanding;
    // Together with the count this shows that, with the window busy, each flight got through
    // exactly once.
    EXPECT_EQ(first.size(), 60u);
    const auto later = t0 + 1001ms;
    // A new stage, a new step and the end always pass, a busy window or not.
    EXPECT_TRUE(gate.pass(0.8, {{"stage", "tag"}}, later, 1));
    // The same stage again brings nothing new, so it is held back while a report is outstanding.
    EXPECT_FALSE(gate.pass(0.8, {{"stage", "tag"}}, later, 1));
    EXPECT_TRUE(gate.pass(0.9, {{"stage", "tag"}, {"step", "copy"}}, later, 1));
    EXPECT_TRUE(gate.pass(1.0, {{"stage", "done"}}, later, 1));
  }
}

// The sample survey is generated once and shared by the whole suite; each test writes its output
// into a temporary folder of its own.
class PipelineWorkers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pipeline::set_worker_executable(corvane::test::corvane_exe());
    dir_ = new corvane::test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(dir_->path() / "survey"));
  }
  static void TearDownTestSuite() {
    // The survey goes first, as its files lie inside the temporary folder.
    delete survey_;
    delete dir_;
  }

  // Runs the sample job on a worker; `stop_at` (called on the worker thread with each progress
  // report) answers whether to cancel there.
  struct Outcome {
    // Stays empty unless finished arrives. A cancelled job also ends here, with its cancelled flag
    // set, and not in failure.
    std::optional<pipeline::MultiResult> result;
    QString failure;
  };
  // Blocks until the worker is done, which keeps outcome and receiver alive for the slots that
  // refer to them. An empty antex path is the default.
  Outcome run(const fs::path& out, const std::function<bool(const nlohmann::json&)>& stop_at,
              const fs::path& antex = {}) {
    Outcome outcome;
    QObject receiver;
    auto* w =
        new PipelineWorker(test::sample_job(*survey_, out), i18n::default_translator(), antex);
    // Directly on the worker thread: the test cancels at an exact point of the job.
    QObject::connect(
        w, &PipelineWorker::progressed, w,
        [w, stop_at](double, const nlohmann::json& info) {
          // The null check matters: a test that never cancels passes an empty function, and
          // calling that would throw.
          if (stop_at && stop_at(info)) w->cancel();
        },
        Qt::DirectConnection);
    QObject::connect(w, &PipelineWorker::finished, &receiver,
                     [&](const pipeline::MultiResult& r) { outcome.result = r; });
    QObject::connect(w, &PipelineWorker::failed, &receiver,
                     [&](const QString& m) { outcome.failure = m; });
    start_in_thread(w);
    EXPECT_TRUE(wait_until_idle());
    return outcome;
  }

  static inline corvane::test::TempDir* dir_ = nullptr;
  static inline selftest::SampleSurvey* survey_ = nullptr;
};

// A report without a stage compares as an empty string and does not throw.
bool stage_is(const nlohmann::json& info, const char* stage) {
  return info.value("stage", std::string()) == stage;
}

TEST_F(PipelineWorkers, ACancelBeforeTheFirstCheckpointEndsAsCancelled) {
  corvane::test::TempDir out;
  const auto o = run(out / "out", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(o.result.has_value()) << o.failure.toStdString();
  EXPECT_TRUE(o.result->cancelled);
  EXPECT_TRUE(o.result->flights.empty());
}

// The failure text must name the file and carry the stage on a line of its own, and the output
// folder must not have been created.
TEST_F(PipelineWorkers, AMissingAntexFileFailsBeforeAnyWork) {
  corvane::test::TempDir out;
  const auto o = run(out / "out", {}, out / "missing.atx");
  EXPECT_FALSE(o.result.has_value());
  EXPECT_TRUE(o.failure.contains("missing.atx")) << o.failure.toStdString();
  EXPECT_TRUE(o.failure.contains("\nstage antex")) << o.failure.toStdString();
  EXPECT_FALSE(fs::exists(out / "out"));
}

TEST_F(PipelineWorkers, CancelWhileSolvingLeavesNoProcessAndNoHalfFile) {
  corvane::test::TempDir out;
  std::atomic<int> ppk_reports{0};
  const auto o = run(out / "out", [&](const nlohmann::json& info) {
    // The && counts only solving reports, so the cancel comes at the third of them, when solving
    // is under way.
    return stage_is(info, "ppk") && ++ppk_reports == 3;
  });
  ASSERT_TRUE(o.result.has_value()) << o.failure.toStdString();
  EXPECT_TRUE(o.result->cancelled);
  EXPECT_TRUE(test::child_processes().empty());
  EXPECT_TRUE(test::half_files(out.path()).empty());
  EXPECT_FALSE(o.result->report_html.has_value());
}

TEST_F(PipelineWorkers, CancelWhileTaggingKeepsTheCopiesCountedAndWhole) {
  corvane::test::TempDir out;
  // The first report of the second flight's tagging.
  std::string first_tag_flight;
  const auto o = run(out / "out", [&](const nlohmann::json& info) {
    if (!stage_is(info, "tag")) return false;
    const auto flight = info.value("flight", std::string());
    if (first_tag_flight.empty()) first_tag_flight = flight;
    // False throughout the first flight, then true from the first tagging report that names
    // another one, so one flight is complete and the next interrupted.
    return flight != first_tag_flight;
  });
  ASSERT_TRUE(o.result.has_value()) << o.failure.toStdString();
  EXPECT_TRUE(o.result->cancelled);
  EXPECT_TRUE(test::child_processes().empty());
  EXPECT_TRUE(test::half_files(out.path()).empty());
  ASSERT_TRUE(o.result->tags.has_value());
  const auto& tags = *o.result->tags;
  // Every copy on disk is in the result.
  EXPECT_EQ(tags.tagged.size() + tags.culled.size(), test::jpeg_count(out.path()));
  EXPECT_GT(test::jpeg_count(out / "out" / first_tag_flight), 0u);
}

TEST_F(PipelineWorkers, ACancelledJobCountsTheInterruptedFlightsCopies) {
  // The pipeline itself, a few copies into the second flight: those copies are in the result.
  corvane::test::TempDir out;
  auto job = test::sample_job(*survey_, out / "out");
  job.antex = rinex::load_bundled_antex();
  std::string first;
  std::string second;
  // Runs on the test's own thread with no worker between; here the callback cancels by returning
  // false.
  const auto result = pipeline::run_pipeline(
      job, i18n::default_translator(), [&](double, const nlohmann::json& info) {
        if (!stage_is(info, "tag")) return true;
        const auto flight = info.value("flight", std::string());
        if (first.empty()) first = flight;
        if (flight != first) second = flight;
        // Goes on through the first flight and until the other one reports five photos done: 4
        // continues, 5 stops. A report without a count reads as 0 and continues.
        return flight == first || info.value("done", 0) < 5;
      });
  EXPECT_TRUE(result.cancelled);
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(result.tags.has_value());
  std::size_t in_second = 0;
  // A copy belongs to the flight whose name its folder bears.
  for (const auto& [copy, ev] : result.tags->tagged)
    if (copy.parent_path().filename() == second) ++in_second;
  EXPECT_GE(in_second, 5u);
  EXPECT_EQ(in_second, test::jpeg_count(out / "out" / second));
  EXPECT_EQ(result.tags->tagged.size(), test::jpeg_count(out.path()));
  EXPECT_TRUE(test::half_files(out.path()).empty());
}

TEST_F(PipelineWorkers, QuittingWhileAJobRunsWaitsForTheCancel) {
  corvane::test::TempDir out;
  // Set on the worker thread and polled from the UI thread, hence atomic.
  std::atomic<bool> solving{false};
  std::optional<pipeline::MultiResult> result;
  QObject receiver;
  auto* w =
      new PipelineWorker(test::sample_job(*survey_, out / "out"), i18n::default_translator(), {});
  QObject::connect(
      w, &PipelineWorker::progressed, w,
      [&](double, const nlohmann::json& info) {
        if (stage_is(info, "ppk")) solving = true;
      },
      Qt::DirectConnection);
  QObject::connect(w, &PipelineWorker::finished, &receiver,
                   [&](const pipeline::MultiResult& r) { result = r; });
  QThread* thread = start_in_thread(w);
  // Quits only once solving has begun, so the shutdown meets a job in full work.
  ASSERT_TRUE(QTest::qWaitFor([&] { return solving.load(); }, 60000));
  // What the program does at its end: cancel every worker and wait for them.
  EXPECT_TRUE(shutdown_workers());
  EXPECT_TRUE(thread->isFinished());
  EXPECT_TRUE(test::child_processes().empty());
  EXPECT_TRUE(test::half_files(out.path()).empty());
  // The finished signal is queued for this thread and may still be waiting after the shutdown;
  // draining delivers it before result is checked.
  test::drain_events();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(running_workers(), 0);
}

}  // namespace
}  // namespace corvane::ui
