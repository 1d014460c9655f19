// The multi-flight pipeline end to end on synthetic flights: sequential and worker-process solving,
// cancellation, failures and the folder rules.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/error.h"
#include "core/output_rules.h"
#include "i18n/translator.h"
#include "pipeline/prepare.h"
#include "pipeline/run.h"
#include "pipeline/solve.h"
#include "pipeline/worker.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

// Child processes of this test process that still exist (zombies included).
std::vector<long> live_children() {
  std::vector<long> pids;
  const std::string task_dir = "/proc/" + std::to_string(::getpid()) + "/task";
  for (const auto& t : fs::directory_iterator(task_dir)) {
    std::ifstream f(t.path() / "children");
    long pid;
    while (f >> pid) pids.push_back(pid);
  }
  return pids;
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_worker_executable(test::corvane_exe());
    root_ = new test::TempDir();
    // Two short synthetic flights share one base recording and navigation file.
    sc_ = new selftest::Scenario(selftest::generate(root_->path() / "s1", 60.0));
  }
  static void TearDownTestSuite() {
    delete sc_;
    delete root_;
  }

  FlightSpec flight(const std::string& name) const {
    FlightSpec f;
    f.name = name;
    f.rover_obs = sc_->folder / "ROVER.obs";
    f.base_obs = sc_->folder / "BASE.obs";
    f.base_marker_ecef = sc_->base_pos;
    f.mrk_files = {sc_->folder / "FLIGHT_Timestamp.MRK"};
    return f;
  }
  MultiJob job(std::vector<FlightSpec> flights) const {
    MultiJob j;
    j.flights = std::move(flights);
    j.nav_files = {sc_->folder / "BRDC.nav"};
    j.output_dir = root_->path() / "out";
    j.engine.systems = "G";
    return j;
  }

  static test::TempDir* root_;
  static selftest::Scenario* sc_;
};
test::TempDir* Pipeline::root_ = nullptr;
selftest::Scenario* Pipeline::sc_ = nullptr;

TEST_F(Pipeline, SequentialSolveFixesAndPositionsTriggers) {
  auto j = job({flight("F1")});
  FlightSpec nobase = flight("NOBASE");
  nobase.base_obs.reset();
  j.flights.push_back(nobase);
  std::vector<std::pair<double, std::string>> ticks;
  auto r = run_pipeline(j, i18n::default_translator(), [&](double f, const nlohmann::json& info) {
    ticks.emplace_back(f, info.value("stage", ""));
    return true;
  });
  ASSERT_FALSE(r.cancelled);
  ASSERT_EQ(r.flights.size(), 2u);
  const auto& f1 = r.flights[0];
  EXPECT_EQ(f1.color, FLIGHT_COLORS[0]);
  EXPECT_EQ(f1.solutions.size(), 61u);
  EXPECT_GT(f1.counts[ppk::FIXED], 50);
  EXPECT_EQ(f1.events.size(), sc_->events.size());
  EXPECT_EQ(r.counts[ppk::FIXED], f1.counts[ppk::FIXED]);
  // The merged track and the positioned triggers as text beside the flight's outputs.
  auto count_lines = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += !l.empty() && l[0] != '%';
    return n;
  };
  EXPECT_EQ(count_lines(j.output_dir / "F1" / "F1_track.txt"), 61);
  ASSERT_TRUE(f1.diagnostics.has_value());  // from the epochs the solver decoded
  EXPECT_FALSE(f1.diagnostics->empty());
  EXPECT_EQ(count_lines(j.output_dir / "F1" / "F1_triggers.txt"),
            static_cast<int>(sc_->events.size()));
  // A flight without a base only carries its name and colour.
  EXPECT_EQ(r.flights[1].name, "NOBASE");
  EXPECT_EQ(r.flights[1].color, FLIGHT_COLORS[1]);
  EXPECT_TRUE(r.flights[1].solutions.empty());
  // One monotone bar ending at 1.0 with "done".
  ASSERT_FALSE(ticks.empty());
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i].first, ticks[i - 1].first);
  EXPECT_EQ(ticks.back(), std::make_pair(1.0, std::string("done")));
  EXPECT_EQ(ticks.front().second, "nav");
}

TEST_F(Pipeline, ParallelWorkersGiveTheSameResultAndLeaveNoProcess) {
  auto seq =
      run_pipeline(*std::make_unique<MultiJob>(job({flight("A")})), i18n::default_translator());
  // A and B share one base file (solved together, the base read once); C has a copy of it.
  const fs::path other = root_->path() / "other_base";
  fs::create_directories(other);
  fs::copy_file(sc_->folder / "BASE.obs", other / "BASE.obs", fs::copy_options::skip_existing);
  FlightSpec c = flight("C");
  c.base_obs = other / "BASE.obs";
  auto j = job({flight("A"), flight("B"), c});
  std::vector<std::size_t> all = {0, 1, 2};
  EXPECT_EQ(group_by_base(j, all), (std::vector<BaseGroup>{{0, 1}, {2}}));
  bool saw_parallel = false;
  auto par = run_pipeline(j, i18n::default_translator(), [&](double, const nlohmann::json& info) {
    if (info.contains("parallel")) saw_parallel = true;
    return true;
  });
  EXPECT_TRUE(saw_parallel);
  ASSERT_EQ(par.flights.size(), 3u);
  for (const auto& f : par.flights) {
    ASSERT_EQ(f.solutions.size(), seq.flights[0].solutions.size()) << f.name;
    for (std::size_t i = 0; i < f.solutions.size(); ++i) {
      const auto& a = seq.flights[0].solutions[i];
      const auto& b = f.solutions[i];
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.position, b.position) << f.name << " epoch " << i;
      // The two passes' gap crosses the worker's wire with the rest of the epoch.
      EXPECT_EQ(a.pass_gap_enu.has_value(), b.pass_gap_enu.has_value());
      if (a.pass_gap_enu && b.pass_gap_enu) EXPECT_EQ(*a.pass_gap_enu, *b.pass_gap_enu);
    }
    EXPECT_TRUE(std::any_of(f.solutions.begin(), f.solutions.end(),
                            [](const auto& s) { return s.pass_gap_enu.has_value(); }));
    EXPECT_EQ(f.events.size(), sc_->events.size());
  }
  EXPECT_TRUE(live_children().empty());
}

// One flight is solved in this process: a stop answered from the progress is heard at the next
// epoch of the engine, so the job ends cancelled with most of the flight's epochs never solved.
TEST_F(Pipeline, CancelDuringAnInProcessSolveStopsAtTheNextEpoch) {
  auto j = job({flight("A")});
  int epochs_reported = 0;
  auto r = run_pipeline(j, i18n::default_translator(), [&](double, const nlohmann::json& info) {
    if (info.value("stage", "") == "ppk" && info.contains("counts")) ++epochs_reported;
    return epochs_reported < 10;
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
  EXPECT_EQ(epochs_reported, 10);  // of twice the flight's epochs (two passes)
  EXPECT_TRUE(live_children().empty());
}

TEST_F(Pipeline, CancelDuringParallelSolveAndFailingFlight) {
  auto j = job({flight("A"), flight("B")});
  auto r = run_pipeline(j, i18n::default_translator(), [&](double, const nlohmann::json& info) {
    return info.value("stage", "") != "ppk" || !info.contains("counts");
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.flights.empty());
  EXPECT_TRUE(live_children().empty());

  auto bad = flight("BROKEN");
  bad.rover_obs = root_->path() / "missing.obs";
  auto jb = job({flight("A"), bad});
  try {
    run_pipeline(jb, i18n::default_translator());
    FAIL() << "a failing flight must fail the job";
  } catch (const corvane::Error& e) {
    EXPECT_NE(std::string(e.what()).find("BROKEN"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(live_children().empty());
}

TEST_F(Pipeline, FlightWithNothingToSolveIsSkippedAndTheOthersGoOn) {
  FlightSpec bare = flight("BARE");
  bare.rover_obs.reset();  // no rover file and no raw log
  auto j = job({bare, flight("A")});
  auto r = run_pipeline(j, i18n::default_translator());
  ASSERT_EQ(r.flights.size(), 2u);
  EXPECT_EQ(r.flights[0].name, "BARE");
  EXPECT_TRUE(r.flights[0].solutions.empty());
  EXPECT_EQ(r.flights[1].solutions.size(), 61u);
  EXPECT_EQ(r.flights[1].events.size(), sc_->events.size());
}

TEST_F(Pipeline, JobRecordGoesToThePoolWithoutAnyPosition) {
  auto j = job({flight("A")});
  j.job_record = true;
  j.network.pool_dir = root_->path() / "pool";
  j.network.server = "";  // nothing is sent
  auto r = run_pipeline(j, i18n::default_translator());
  ASSERT_EQ(r.flights.size(), 1u);
  ASSERT_FALSE(r.flights[0].events.empty());
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root_->path() / "pool")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  const auto rec = nlohmann::ordered_json::parse(lines[2]);
  EXPECT_EQ(rec["ucus"]["epok"], r.flights[0].solutions.size());
  EXPECT_EQ(rec["ortam"]["kaynak"], "yok");
  // No coordinate of any camera or of the base, at any precision the events carry.
  const auto& e = r.flights[0].events.front();
  for (double v : {e.lat, e.lon, sc_->base_pos.x(), sc_->base_pos.y()})
    EXPECT_EQ(lines[2].find(fmt::format("{:.3f}", v).substr(0, 5)), std::string::npos)
        << v << " in " << lines[2];
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(Pipeline, NoNavigationDataFailsTheJob) {
  auto j = job({flight("A")});
  j.nav_files = {root_->path() / "none.nav"};
  EXPECT_THROW(run_pipeline(j, i18n::default_translator()), corvane::Error);
}

TEST(PipelineRules, WorkerCountAndColours) {
  EXPECT_EQ(_parallel_workers(2, 1), 1);
  EXPECT_EQ(_parallel_workers(5, 2), 2);
  EXPECT_EQ(_parallel_workers(1, 16), 1);
  EXPECT_EQ(_parallel_workers(8, std::nullopt), 4);
  EXPECT_EQ(_parallel_workers(0, 8), 1);
  EXPECT_EQ(FLIGHT_COLORS[10 % FLIGHT_COLORS.size()], FLIGHT_COLORS[0]);
}

TEST(PipelineRules, OutputFolderMayNotBeAFlightsSourceFolder) {
  test::TempDir d;
  FlightSpec f;
  f.name = "F1";
  f.rover_obs = d / "F1" / "rover.obs";
  f.photos = {d / "F1" / "DJI_0001.JPG"};
  MultiJob job;
  job.flights = {f};
  job.output_dir = d.path();  // per-flight subfolder d/F1 is the flight's own folder
  try {
    _check_output_not_source(job);
    FAIL() << "must refuse";
  } catch (const corvane::Error& e) {
    EXPECT_NE(std::string(e.what()).find("F1"), std::string::npos);
  }
  job.separate_by_flight = false;
  job.output_dir = d / "F1";  // shared mode straight into the photos' folder
  EXPECT_THROW(_check_output_not_source(job), corvane::Error);
  job.output_dir = d / "Corvane";
  job.separate_by_flight = true;
  EXPECT_NO_THROW(_check_output_not_source(job));
  // The culled sibling ("<output>_ayiklanan") may not be a flight's folder either.
  job.separate_by_flight = false;
  job.flights[0].photos = {d / "Corvane_ayiklanan" / "DJI_0001.JPG"};
  EXPECT_THROW(_check_output_not_source(job), corvane::Error);
  EXPECT_EQ(core::culled_folder(d / "out" / ""), d / "out_ayiklanan");
}

// A killed job's temporaries are swept from every folder a job writes into, and nothing else.
TEST(PipelineRules, StaleTemporariesAreSweptFromTheJobsFolders) {
  test::TempDir d;
  MultiJob job;
  FlightSpec f;
  f.name = "F1";
  job.flights = {f};
  job.output_dir = d / "Corvane";
  const std::string stale = ".x.jpg.corvane-0123456789abcd.part";
  const fs::path planted[] = {d / "Corvane" / stale, d / "Corvane" / "F1" / stale,
                              d / "Corvane" / "_rtcm_cache" / stale,
                              d / "Corvane_ayiklanan" / "F1" / stale};
  const auto start = fs::file_time_type::clock::now();
  for (const auto& p : planted) {
    test::write_file(p, "half");
    fs::last_write_time(p, start - std::chrono::minutes(5));
  }
  test::write_file(d / "Corvane" / "deeper" / stale, "not a folder of this job");
  fs::last_write_time(d / "Corvane" / "deeper" / stale, start - std::chrono::minutes(5));
  EXPECT_EQ(_sweep_stale_temporaries(job, start), std::size(planted));
  for (const auto& p : planted) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(d / "Corvane" / "deeper" / stale));
}

}  // namespace
}  // namespace corvane::pipeline
