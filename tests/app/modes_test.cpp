// The headless batch and self-test flows of the executable.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "app/modes.h"
#include "core/frames.h"
#include "core/geoid.h"
#include "pipeline/base_position.h"
#include "pipeline/integrity.h"
#include "pipeline/prepare.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

TEST(BatchMode, PrintedLines) {
  EXPECT_EQ(format_counts(ppk::StatusCounts{{812, 40, 3, 0}}),
            "812 fixed, 40 float, 3 single epochs");
  EXPECT_EQ(progress_line(0.5, {{"stage", "ppk"}, {"counts", {{"fixed", 3}, {"float", 1}}}}),
            "\r 50.0% [] 3 fixed, 1 float, 0 single     ");
  EXPECT_EQ(progress_line(0.8, {{"flight", "F1"}, {"counts", nlohmann::json::object()}}),
            "\r 80.0% [F1] 0 fixed, 0 float, 0 single     ");
  EXPECT_EQ(progress_line(0.5, {{"stage", "nav"}}), "");
  EXPECT_EQ(format_counts(ppk::StatusCounts{{812, 40, 3, 0}}, i18n::Translator("tr")),
            "812 sabit, 40 kayan, 3 tekil epok");
}

TEST(BatchMode, SampleSurveyFolder) {
  test::TempDir d;
  auto sc = selftest::generate(d / "survey" / "Flight_01", 60.0);
  fs::create_directories(d / "survey" / "Base");
  fs::rename(sc.folder / "BASE.obs", d / "survey" / "Base" / "BASE.obs");
  fs::rename(sc.folder / "BRDC.nav", d / "survey" / "Base" / "BRDC.nav");
  // A flight folder with a trigger file but no base in reach.
  test::write_file(d / "survey" / "Lonely" / "L_Timestamp.MRK", "");

  CliOptions o;
  o.process = (d / "survey").string();
  o.systems = "G";
  std::ostringstream out, err;
  // Flight_01's triggers found no photos: no copies delivered, so the job is incomplete.
  ASSERT_EQ(run_batch(o, out, err), 1) << err.str();
  EXPECT_NE(out.str().find("  Flight_01: base BASE.obs (0 photos)"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("    base position: from the base file's header\n"), std::string::npos)
      << out.str();
  // Reported once, with its reason; the other flight goes on.
  EXPECT_EQ(err.str(),
            fmt::format("  Lonely: skipped — no rover observation file or raw rover log\n"
                        "missing: Flight_01: {} camera triggers but no photos beside the trigger "
                        "file: no photo copies made\n",
                        sc.events.size()));
  EXPECT_NE(out.str().find("done: 1 flight: "), std::string::npos) << out.str();

  // With --lang tr the console's own words are Turkish; what the pipeline reports stays as given.
  o.lang = "tr";
  std::ostringstream tr_out, tr_err;
  ASSERT_EQ(run_batch(o, tr_out, tr_err), 1) << tr_err.str();
  for (const char* line :
       {"  Flight_01: baz BASE.obs (0 fotoğraf)", "    baz konumu: baz dosyasının başlığından\n",
        "bitti: 1 uçuş: ", "sabit, ", "rapor: "})
    EXPECT_NE(tr_out.str().find(line), std::string::npos) << line << "\n" << tr_out.str();
  EXPECT_EQ(tr_out.str().find("done:"), std::string::npos) << tr_out.str();
  EXPECT_NE(tr_err.str().find("eksik: Flight_01: "), std::string::npos) << tr_err.str();

  CliOptions empty;
  empty.process = (d / "nothing").string();
  fs::create_directories(d / "nothing");
  std::ostringstream o2, e2;
  EXPECT_EQ(run_batch(empty, o2, e2), 2);
  EXPECT_EQ(e2.str(), "no flights detected in folder\n");

  // A mistyped folder or a file says so before the usual line, with the same status.
  for (const fs::path& bad : {d / "nothing-here", d / "nothing" / "file.txt"}) {
    if (bad.filename() == "file.txt") test::write_file(bad, "x");
    empty.process = bad.string();
    std::ostringstream o3, e3;
    EXPECT_EQ(run_batch(empty, o3, e3), 2);
    EXPECT_EQ(
        e3.str(),
        fmt::format("cannot open folder {}: {}\nno flights detected in folder\n", bad.string(),
                    bad.filename() == "file.txt"
                        ? std::string("not a folder")
                        : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
}

// A geoid the job cannot have ends the run as a usage error before any scanning, naming what is
// missing; before, --tg20 without its grid silently kept ellipsoidal heights.
TEST(BatchMode, GeoidThatCannotBeHadIsAUsageError) {
  test::TempDir d;
  struct Case {
    bool tg20;
    std::optional<std::string> geoid;
    std::vector<std::string> said;
  };
  std::vector<Case> cases = {
      {false, (d / "nowhere.gtx").string(), {"--geoid", "nowhere.gtx"}},
      {true, std::string("egm96"), {"--tg20 and --geoid"}},
  };
  if (!core::load_bundled_geoid())
    cases.push_back({true, std::nullopt, {"tg20_geoid.npz", "--geoid egm96"}});
  for (const auto& c : cases) {
    CliOptions o;
    o.process = d.path().string();
    o.tg20 = c.tg20;
    o.geoid = c.geoid;
    std::ostringstream out, err;
    EXPECT_EQ(run_batch(o, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().rfind("usage: corvane", 0), 0u) << err.str();
    EXPECT_EQ(err.str().find("no flights detected"), std::string::npos) << err.str();
    for (const auto& s : c.said) EXPECT_NE(err.str().find(s), std::string::npos) << err.str();
  }
}

TEST(BatchMode, BaseWithoutPositionIsSkipped) {
  test::TempDir d;
  auto sc = selftest::generate(d / "survey" / "F", 30.0);
  fs::create_directories(d / "survey" / "Base");
  // The base header loses its APPROX POSITION XYZ line.
  std::string base = test::read_file(sc.folder / "BASE.obs");
  auto pos = base.find("APPROX POSITION XYZ");
  auto line_start = base.rfind('\n', pos) + 1;
  base.erase(line_start, base.find('\n', pos) + 1 - line_start);
  test::write_file(d / "survey" / "Base" / "BASE.obs", base);
  fs::remove(sc.folder / "BASE.obs");
  fs::rename(sc.folder / "BRDC.nav", d / "survey" / "Base" / "BRDC.nav");

  CliOptions o;
  o.process = (d / "survey").string();
  std::ostringstream out, err;
  // Nothing can be solved: the job does not run and says why, flight by flight.
  EXPECT_EQ(run_batch(o, out, err), 1);
  EXPECT_EQ(err.str(),
            "no flight can be solved:\n  F: skipped — base BASE.obs has no position in its header: "
            "give the surveyed one with --base-llh, --base-xyz or --bases\n");
  EXPECT_EQ(out.str().find("done:"), std::string::npos) << out.str();

  // The user's position makes the base usable.
  o.user_base = pipeline::UserBasePosition{sc.base_pos, 0.0};
  std::ostringstream o2, e2;
  const auto job = prepare_batch_job(o, o2, e2);
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->flights.size(), 1u) << e2.str();
  EXPECT_EQ(job->flights[0].base_marker_ecef, sc.base_pos);
  EXPECT_NE(o2.str().find("    base position: given on the command line\n"), std::string::npos)
      << o2.str();
}

// The preview is built as the settings say, and --no-preview switches it off whatever they say.
TEST(BatchMode, PreviewFollowsTheSettingsAndTheOption) {
  test::TempDir d;
  selftest::generate(d / "survey" / "F", 30.0);
  struct Case {
    bool in_settings, no_preview, built;
  };
  for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false},
                       Case{false, true, false}}) {
    CliOptions o;
    o.process = (d / "survey").string();
    o.no_preview = c.no_preview;
    core::AppSettings s;
    s.ortho_preview = c.in_settings;
    std::ostringstream out, err;
    const auto job = prepare_batch_job(o, out, err, s);
    ASSERT_TRUE(job.has_value()) << err.str();
    EXPECT_EQ(job->ortho_preview, c.built)
        << "settings " << c.in_settings << ", --no-preview " << c.no_preview;
  }
}

// The coordinate system comes from --crs, else from the settings; a stored code PROJ does not
// know is a usage error naming the setting, not a silent fall back to WGS 84.
TEST(BatchMode, CoordinateSystemFromTheOptionOrTheSettings) {
  test::TempDir d;
  selftest::generate(d / "survey" / "F", 30.0);
  struct Case {
    std::optional<std::string> option;
    std::string stored;
    std::string code;  // empty: WGS 84; "!": a usage error
  };
  const Case cases[] = {{std::nullopt, "", ""},
                        {std::nullopt, "EPSG:32635", "EPSG:32635"},
                        {"EPSG:5253", "EPSG:32635", "EPSG:5253"},
                        {std::nullopt, "EPSG:999999", "!"}};
  for (const auto& c : cases) {
    CliOptions o;
    o.process = (d / "survey").string();
    if (c.option) o.crs_transform = *core::open_crs(*c.option);
    core::AppSettings s;
    s.output_crs = c.stored;
    std::ostringstream out, err;
    if (c.code == "!") {
      EXPECT_THROW(prepare_batch_job(o, out, err, s), BatchUsageError);
      continue;
    }
    const auto job = prepare_batch_job(o, out, err, s);
    ASSERT_TRUE(job.has_value()) << err.str();
    EXPECT_EQ(job->crs ? job->crs->info().code : std::string(), c.code);
  }
}

// A base whose header position is 20 m off, with the user's ways of giving the surveyed one; the
// check against the base file's own single-point average runs in the job's preparation, so that
// the window's jobs get it too.
TEST(BatchMode, BasePositionSourcesAndTheCheck) {
  test::TempDir d;
  auto sc = selftest::generate(d / "survey" / "Flight_01", 60.0);
  fs::create_directories(d / "survey" / "Base");
  std::string base = test::read_file(sc.folder / "BASE.obs");
  const auto at = base.find("APPROX POSITION XYZ");
  const auto line_start = base.rfind('\n', at) + 1;
  const core::Vec3 moved = sc.base_pos + core::Vec3(20.0, 0.0, 0.0);
  base.replace(line_start, 42,
               fmt::format("{:14.4f}{:14.4f}{:14.4f}", moved[0], moved[1], moved[2]));
  test::write_file(d / "survey" / "Base" / "BASE.obs", base);
  fs::remove(sc.folder / "BASE.obs");
  fs::rename(sc.folder / "BRDC.nav", d / "survey" / "Base" / "BRDC.nav");
  const auto g = core::ecef_to_geodetic(sc.base_pos);
  const std::string truth_llh =
      fmt::format("{:.10f},{:.10f},{:.4f}", g.lat_deg(), g.lon_deg(), g.height - 1.6);

  using pipeline::IntegrityOutcome;
  struct Case {
    std::string name;
    std::function<void(CliOptions&)> set;
    std::string source_line;  // on standard output
    IntegrityOutcome outcome;
    std::string text_has;  // in the finding's English sentence
    std::string err_has;
  };
  const Case cases[] = {
      {"header", [](CliOptions&) {}, "    base position: from the base file's header\n",
       IntegrityOutcome::Warning,
       "the base position in use (from the base file's header) is 20.0 m from the base file's "
       "own single-point average",
       ""},
      {"llh",
       [&](CliOptions& o) {
         o.user_base = pipeline::UserBasePosition{*pipeline::parse_llh(truth_llh).value, 1.6};
       },
       "    base position: given on the command line\n", IntegrityOutcome::Passed, "", ""},
      {"table",
       [&](CliOptions& o) {
         o.base_table =
             pipeline::parse_base_table("base.OBS," + truth_llh + ",1.6\nOTHER.obs,39,27,100\n");
       },
       "    base position: from the --bases table\n", IntegrityOutcome::Passed, "",
       "warning: --bases line 2: no flight of this folder uses a base OTHER.obs\n"},
      {"table without this base",
       [&](CliOptions& o) { o.base_table = pipeline::parse_base_table("OTHER.obs,39,27,100\n"); },
       "    base position: from the base file's header\n", IntegrityOutcome::Warning, "",
       "warning: Flight_01: no line of the --bases table names its base BASE.obs: the base "
       "file's header position is used\n"},
      {"unchecked",
       [&](CliOptions& o) {
         o.user_base = pipeline::UserBasePosition{*pipeline::parse_llh(truth_llh).value, 1.6};
         o.systems = "E";  // the recording has no Galileo: nothing to compare with
       },
       "    base position: given on the command line\n", IntegrityOutcome::NotChecked,
       "the base position not checked: the base file gives no single-point solution", ""},
  };
  for (const auto& c : cases) {
    CliOptions o;
    o.process = (d / "survey").string();
    o.systems = "G";
    o.out = (d / ("out_" + c.name)).string();
    c.set(o);
    std::ostringstream out, err;
    auto job = prepare_batch_job(o, out, err);
    ASSERT_TRUE(job.has_value()) << c.name;
    ASSERT_EQ(job->flights.size(), 1u) << c.name << err.str();
    EXPECT_NE(out.str().find(c.source_line), std::string::npos) << c.name << out.str();
    if (!c.err_has.empty()) {
      EXPECT_NE(err.str().find(c.err_has), std::string::npos) << err.str();
    }
    const auto& spec = job->flights[0];
    if (c.source_line.find("header") != std::string::npos) {
      EXPECT_LT((spec.base_marker_ecef - moved).norm(), 1e-3);
    } else {
      // The antenna stands 1.6 m above the mark: the solve uses the antenna point.
      EXPECT_LT((spec.base_marker_ecef - sc.base_pos).norm(), 1e-3) << c.name;
      EXPECT_EQ(spec.base_antenna_hen[0], 1.6);
      EXPECT_NE(out.str().find("    antenna height: 1.600 m above the mark\n"), std::string::npos)
          << out.str();
    }
    const pipeline::ProgressFn no_progress;
    pipeline::Progress progress(no_progress);
    const auto prep = pipeline::prepare_job(*job, progress);
    const auto* found =
        pipeline::find_finding(prep.flights[0].integrity, pipeline::IntegrityCheck::BasePosition);
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->outcome, c.outcome) << c.name << ": " << found->text.en;
    EXPECT_NE(found->text.en.find(c.text_has), std::string::npos) << found->text.en;
    // A warning does not stop the flight.
    EXPECT_TRUE(prep.flights[0].solve) << c.name;
  }
}

TEST(BatchMode, OneBasePositionForSeveralBasesIsAUsageError) {
  // F1 (60 s) pairs with the earlier of two equally overlapping bases, F2 (120 s) with the longer.
  test::TempDir d;
  const auto s1 = selftest::generate(d / "survey" / "F1", 60.0);
  const auto s2 = selftest::generate(d / "survey" / "F2", 120.0);
  fs::create_directories(d / "survey" / "Base_A");
  fs::create_directories(d / "survey" / "Base_B");
  fs::rename(s1.folder / "BASE.obs", d / "survey" / "Base_A" / "BASE_A.obs");
  fs::rename(s2.folder / "BASE.obs", d / "survey" / "Base_B" / "BASE_B.obs");
  CliOptions o;
  o.process = (d / "survey").string();
  o.base_llh = "39.45,27.88,120";
  o.user_base = pipeline::UserBasePosition{s1.base_pos, 0.0};
  std::ostringstream out, err;
  EXPECT_EQ(run_batch(o, out, err), 2);
  EXPECT_EQ(err.str(),
            "corvane: error: --base-llh gives one base position, but the flights of this folder "
            "use 2 bases (BASE_A.obs, BASE_B.obs): list each base's position in a --bases table\n");
}

TEST(SelfTest, PassesAndCleansUp) {
  std::ostringstream out;
  EXPECT_EQ(run_selftest(out), 0) << out.str();
  EXPECT_NE(out.str().find("selftest: epochs=241 fixed="), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("SELFTEST PASS"), std::string::npos);
  // The report was written inside the temporary folder the run removes: its path is not shown.
  EXPECT_EQ(out.str().find("Corvane_Report.html\n"), std::string::npos) << out.str();
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_EQ(e.path().filename().string().rfind("corvane-selftest-", 0), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::app
