// The headless job on a whole sample survey (three flights, one base, photos): pairing, solving,
// geotagged copies, culled photos, cancellation and failure, and the promise that no input file
// ever changes and deliverables land only in the output folder and its culled sibling.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "app/modes.h"
#include "core/error.h"
#include "i18n/translator.h"
#include "pipeline/run.h"
#include "pipeline/worker.h"
#include "selftest/sample_survey.h"
#include "support/kml_check.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

using namespace corvane::pipeline;

namespace fs = std::filesystem;

struct FileState {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const FileState&) const = default;
};

std::map<fs::path, FileState> snapshot(const fs::path& root) {
  std::map<fs::path, FileState> s;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) s[e.path()] = {test::read_file(e.path()), e.last_write_time()};
  return s;
}

// Every input unchanged; every new file under one of the allowed folders.
void expect_inputs_kept(const std::map<fs::path, FileState>& before, const fs::path& root,
                        const std::vector<fs::path>& allowed) {
  const auto after = snapshot(root);
  for (const auto& [p, st] : before) {
    auto it = after.find(p);
    ASSERT_NE(it, after.end()) << "input removed: " << p;
    EXPECT_TRUE(it->second == st) << "input changed: " << p;
  }
  for (const auto& [p, st] : after) {
    if (before.count(p)) continue;
    const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& a) {
      const auto rel = p.lexically_relative(a);
      return !rel.empty() && *rel.begin() != "..";
    });
    EXPECT_TRUE(inside) << "deliverable outside the output folders: " << p;
  }
}

class Survey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_worker_executable(test::corvane_exe());
    dir_ = new test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(dir_->path() / "survey"));
  }
  static void TearDownTestSuite() {
    delete survey_;
    delete dir_;
  }
  // A fresh copy of the survey for tests that write into it.
  fs::path copy_survey(const test::TempDir& d) const {
    const fs::path to = d / "survey";
    fs::copy(survey_->root, to, fs::copy_options::recursive);
    return to;
  }
  static MultiJob prepared(const fs::path& folder, const std::string& out = "") {
    CliOptions o;
    o.process = folder.string();
    o.systems = "G";
    if (!out.empty()) o.out = out;
    std::ostringstream so, se;
    auto job = prepare_batch_job(o, so, se);
    EXPECT_TRUE(job.has_value()) << se.str();
    return job ? *job : MultiJob{};
  }

  static test::TempDir* dir_;
  static selftest::SampleSurvey* survey_;
};
test::TempDir* Survey::dir_ = nullptr;
selftest::SampleSurvey* Survey::survey_ = nullptr;

TEST_F(Survey, EveryFlightFixedEveryTriggerPositionedEveryPhotoCopied) {
  test::TempDir d;
  const fs::path root = copy_survey(d);
  const auto before = snapshot(root);

  MultiJob job = prepared(root);
  ASSERT_EQ(job.flights.size(), 3u);
  auto r = run_pipeline(job, i18n::default_translator());
  ASSERT_FALSE(r.cancelled);
  ASSERT_EQ(r.flights.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& sf = survey_->flights[i];
    const auto& fr = r.flights[i];
    EXPECT_EQ(fr.name, sf.name);
    ASSERT_FALSE(fr.solutions.empty()) << fr.name;
    EXPECT_GT(fr.counts[ppk::FIXED], 0.9 * static_cast<double>(fr.solutions.size())) << fr.name;
    EXPECT_EQ(fr.events.size(), sf.photos.size()) << fr.name;
    for (const auto& e : fr.events) EXPECT_EQ(e.status, ppk::FIXED) << fr.name << " #" << e.seq;
    // One tagged copy per photo, same name, in the flight's subfolder.
    for (const auto& p : sf.photos)
      EXPECT_TRUE(fs::exists(root / "Corvane" / sf.name / p.filename())) << p;
  }
  ASSERT_TRUE(r.tags.has_value());
  std::size_t photos = 0;
  for (const auto& f : survey_->flights) photos += f.photos.size();
  EXPECT_EQ(r.tags->tagged.size(), photos);
  EXPECT_TRUE(r.tags->culled.empty());
  EXPECT_TRUE(r.tags->skipped.empty());
  EXPECT_EQ(r.tags->sources.size(), photos);
  expect_inputs_kept(before, root, {root / "Corvane"});
}

TEST_F(Survey, BatchLinesAndASecondRunOverwritesNothing) {
  test::TempDir d;
  const fs::path root = copy_survey(d);
  CliOptions o;
  o.process = root.string();
  o.systems = "G";
  o.kml = true;
  std::ostringstream out1, err1;
  ASSERT_EQ(run_batch(o, out1, err1), 0) << err1.str();
  const auto& f0 = survey_->flights[0];
  EXPECT_NE(out1.str().find("  " + f0.name + ": base " + survey_->base_obs.filename().string() +
                            " (" + std::to_string(f0.photos.size()) + " photos)"),
            std::string::npos)
      << out1.str();
  std::size_t photos = 0;
  for (const auto& f : survey_->flights) photos += f.photos.size();
  EXPECT_NE(out1.str().find("; " + std::to_string(photos) + " events; " + std::to_string(photos) +
                            " photos tagged\n"),
            std::string::npos)
      << out1.str();

  const fs::path report = root / "Corvane" / "Corvane_Report.html";
  EXPECT_NE(out1.str().find("\nreport: " + report.string() + "\n"), std::string::npos)
      << out1.str();
  EXPECT_TRUE(fs::is_regular_file(report));
  // The coverage map is named after the folder and reads back as KML.
  const fs::path kml = root / "Corvane" / (root.filename().string() + "_kapsama.kml");
  EXPECT_NE(out1.str().find("\nkml: " + kml.string() + "\n"), std::string::npos) << out1.str();
  EXPECT_TRUE(test::parse_kml(test::read_file(kml)).errors.empty());

  // The second run keeps every file of the first and writes into a fresh sibling folder under the
  // same names: no folder mixes two runs.
  const auto first = snapshot(root);
  std::ostringstream out2, err2;
  ASSERT_EQ(run_batch(o, out2, err2), 0) << err2.str();
  EXPECT_NE(out2.str().find("\nreport: " + (root / "Corvane_2" / "Corvane_Report.html").string()),
            std::string::npos)
      << out2.str();
  EXPECT_NE(
      out2.str().find("\nkml: " +
                      (root / "Corvane_2" / (root.filename().string() + "_kapsama.kml")).string()),
      std::string::npos);
  expect_inputs_kept(first, root, {root / "Corvane_2"});
  // Each run's folder holds that run's copies and no others.
  for (const char* run : {"Corvane", "Corvane_2"}) {
    std::size_t copies = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / run / f0.name))
      copies += e.path().extension() == ".JPG";
    EXPECT_EQ(copies, f0.photos.size()) << run;
  }
}

// The rover epochs of a RINEX 3 observation text from `skip_s` seconds after its first epoch on.
std::string rover_starting_late(const std::string& text, double skip_s) {
  std::istringstream in(text);
  std::string out, line;
  bool keep = true;
  std::optional<double> first;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) == 0) {
      int y, mo, dd, hh, mm;
      double ss;
      std::istringstream e(line.substr(2));
      e >> y >> mo >> dd >> hh >> mm >> ss;
      const double t = hh * 3600.0 + mm * 60.0 + ss;
      if (!first) first = t;
      keep = t >= *first + skip_s;
    }
    if (keep || !first) out += line + "\n";
  }
  return out;
}

// A photo removed from the first flight, the second flight's rover log starting 17 s late (its
// first three triggers outside it), the third flight's photos without numbers and without the
// first one, with triggers at a perfectly regular interval: the first two keep every photo on its
// own trigger, the third cannot be paired beyond doubt and is not tagged at all; the job says so
// on standard error and in the report, and does not pass.
TEST_F(Survey, NoFlightIsShiftedAndNoneIsGuessed) {
  test::TempDir d;
  const fs::path root = copy_survey(d);
  const auto& f0 = survey_->flights[0];
  const auto& f1 = survey_->flights[1];
  const auto& f2 = survey_->flights[2];
  const auto rel = [&](const fs::path& p) { return root / p.lexically_relative(survey_->root); };
  const fs::path lost = f0.photos[f0.photos.size() / 3];
  fs::remove(rel(lost));
  const fs::path rover1 = rel(f1.rover_obs);
  test::write_file(rover1, rover_starting_late(test::read_file(rover1), 17.0));
  fs::remove(rel(f2.photos[0]));
  for (std::size_t k = 1; k < f2.photos.size(); ++k)
    fs::rename(rel(f2.photos[k]),
               rel(f2.photos[k]).parent_path() / fmt::format("view{}.JPG", std::string(k, 'x')));

  // Every copy of the first two flights carries its own trigger's position: the photo number in
  // the copy's name is the trigger's number.
  MultiJob job = prepared(root, (d / "again").string());
  auto r = run_pipeline(job, i18n::default_translator());
  ASSERT_TRUE(r.tags.has_value());
  std::map<std::string, std::size_t> tagged_per_folder;
  for (const auto& [copy, ev] : r.tags->tagged) {
    const std::string name = copy.filename().string();
    EXPECT_EQ(std::stoi(name.substr(name.size() - 10, 4)), ev.seq) << name;
    ++tagged_per_folder[copy.parent_path().filename().string()];
  }
  // The second flight keeps its early triggers, outside its solved track, and says so for their
  // photos.
  ASSERT_EQ(r.flights[1].events.size(), f1.photos.size());
  std::vector<std::string> early, unsolved;
  for (std::size_t k = 0; k < f1.photos.size(); ++k)
    if (r.flights[1].events[k].status == ppk::NONE)
      early.push_back(f1.photos[k].filename().string());
  EXPECT_GE(early.size(), 2u);
  for (const auto& [photo, why] : r.tags->skipped)
    if (why == photos::SkipReason::OutsideTrack) unsolved.push_back(photo.filename().string());
  EXPECT_EQ(unsolved, early);
  EXPECT_EQ(tagged_per_folder[f0.name], f0.photos.size() - 1);
  EXPECT_EQ(tagged_per_folder[f1.name], f1.photos.size() - early.size());
  EXPECT_EQ(tagged_per_folder.count(f2.name), 0u);
  std::size_t undecided = 0;
  for (const auto& [photo, why] : r.tags->skipped)
    undecided += why == photos::SkipReason::PairingUndecided;
  EXPECT_EQ(undecided, f2.photos.size() - 1);

  CliOptions o;
  o.process = root.string();
  o.systems = "G";
  std::ostringstream out, err;
  EXPECT_EQ(run_batch(o, out, err), 1) << err.str();
  EXPECT_NE(err.str().find(f2.name + ": photos not tagged: cannot pair photos with triggers beyond "
                                     "doubt"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("missing: " + f2.name + ": " + std::to_string(f2.photos.size() - 1) +
                           " photo copies not made"),
            std::string::npos)
      << err.str();
  const std::string report = test::read_file(root / "Corvane" / "Corvane_Report.html");
  EXPECT_NE(report.find(f2.name + ": photos not tagged"), std::string::npos);
}

TEST_F(Survey, SharedFolderWithPrefixesAndCulledSibling) {
  test::TempDir d;
  const fs::path root = copy_survey(d);
  const auto before = snapshot(root);
  const fs::path out = d / "Deliver";
  MultiJob job = prepared(root, out.string());
  job.separate_by_flight = false;
  job.quality_filter = true;
  job.blur_floor = 1e12;  // every photo scores under the floor: all are culled, still tagged
  std::vector<std::pair<double, std::string>> ticks;
  auto r = run_pipeline(job, i18n::default_translator(), [&](double f, const nlohmann::json& i) {
    ticks.emplace_back(f, i.value("stage", std::string()));
    return true;
  });
  ASSERT_TRUE(r.tags.has_value());
  EXPECT_TRUE(r.tags->tagged.empty());
  std::size_t photos = 0;
  for (const auto& f : survey_->flights) photos += f.photos.size();
  EXPECT_EQ(r.tags->culled.size(), photos);
  EXPECT_EQ(r.quality.size(), photos);
  const fs::path culled = d / "Deliver_ayiklanan";
  for (const auto& f : survey_->flights)
    for (const auto& p : f.photos)
      EXPECT_TRUE(fs::exists(culled / p.filename())) << p;  // culled copies keep their names
  // With screening on, the first flight's slice (0.75..0.8233) is screened up to 40 % and tagged
  // from there on.
  const double lo = 0.75, hi = 0.75 + 0.22 / 3.0, mid = lo + 0.4 * (hi - lo);
  bool tagging = false;
  for (const auto& [f, stage] : ticks) {
    if (stage == "screen" && f <= hi) {
      EXPECT_FALSE(tagging);
      EXPECT_GE(f, lo);
      EXPECT_LE(f, mid + 1e-12);
    }
    if (stage == "tag" && f <= hi) {
      tagging = true;
      EXPECT_GT(f, mid);
    }
  }
  EXPECT_TRUE(tagging);
  expect_inputs_kept(before, d.path(), {out, culled});
}

TEST_F(Survey, CancelDuringTaggingAndAFailingFlightChangeNoInput) {
  test::TempDir d;
  const fs::path root = copy_survey(d);
  const auto before = snapshot(root);
  {
    MultiJob job = prepared(root);
    auto r = run_pipeline(job, i18n::default_translator(), [&](double, const nlohmann::json& i) {
      return !(i.value("stage", std::string()) == "tag" &&
               i.value("flight", std::string()) == survey_->flights[1].name);
    });
    EXPECT_TRUE(r.cancelled);
    ASSERT_EQ(r.flights.size(), 1u);  // the first flight finished before the stop
    EXPECT_EQ(r.flights[0].name, survey_->flights[0].name);
    EXPECT_FALSE(r.report_html.has_value());
  }
  expect_inputs_kept(before, root, {root / "Corvane"});
  {
    // The third flight's rover file is unreadable: the job fails, inputs stay as they were.
    MultiJob job = prepared(root, (d / "out2").string());
    const auto bad = *job.flights[2].rover_obs;
    test::write_file(d / "broken.obs", "not a RINEX file\n");
    job.flights[2].rover_obs = d / "broken.obs";
    EXPECT_THROW(run_pipeline(job, i18n::default_translator()), corvane::Error);
    EXPECT_EQ(test::read_file(bad), before.at(bad).bytes);
  }
  expect_inputs_kept(before, root, {root / "Corvane"});
}

TEST_F(Survey, ExecutableStatusesForBrokenNavigationAndNoFlights) {
  test::TempDir d;
  const fs::path root = copy_survey(d);
  test::write_file(root / "Base" / survey_->nav.filename(), "this is no navigation file\n");
  const auto before = snapshot(root);
  auto run = [&](const fs::path& folder) {
    const fs::path err = d / "stderr.txt";
    const std::string cmd = test::corvane_exe().string() + " --process '" + folder.string() +
                            "' > /dev/null 2> '" + err.string() + "'";
    const int st = std::system(cmd.c_str());
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, test::read_file(err));
  };
  const auto [status, err] = run(root);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("no usable navigation data"), std::string::npos) << err;
  expect_inputs_kept(before, root, {root / "Corvane"});

  fs::create_directories(d / "empty" / "notes");
  test::write_file(d / "empty" / "notes" / "readme.txt", "nothing to see");
  const auto [status2, err2] = run(d / "empty");
  EXPECT_EQ(status2, 2);
  EXPECT_EQ(err2, "no flights detected in folder\n");
}

}  // namespace
}  // namespace corvane::app
