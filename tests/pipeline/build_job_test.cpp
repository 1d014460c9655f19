// The one job builder without a window: the output folder rules and the default output folder,
// same-named flights, the settings with the run's choices on top, refusals in both languages.
#include <gtest/gtest.h>

#include "i18n/translator.h"
#include "pipeline/build_job.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

ingest::Flight flight_at(const fs::path& root) {
  ingest::Flight f;
  f.name = root.filename().string();
  f.root = root;
  f.photos = {root / "DJI_0001.JPG"};
  f.mrk_files = {root / "F_Timestamp.MRK"};
  ingest::ScannedFile rover;
  rover.path = root / "ROVER.obs";
  f.rover = rover;
  return f;
}

ChosenFlight chosen(const ingest::Flight& f, const fs::path& base_path) {
  ingest::ScannedFile base;
  base.path = base_path;
  BaseSetup setup;
  setup.antenna_ecef = core::Vec3(4'200'000.0, 2'200'000.0, 4'100'000.0);
  return {f, base, setup};
}

TEST(BuildJob, DefaultOutputFolderNeverLiesInAFlight) {
  const fs::path s = fs::path("/data") / "Survey";
  const std::vector<ingest::Flight> found = {flight_at(s / "A"), flight_at(s / "B"),
                                             flight_at(s / "B" / "inner")};
  struct Case {
    std::vector<fs::path> folders;
    std::optional<fs::path> out;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{s}, s / "Corvane"},                  // a survey folder: inside it
      {{s / "A", s / "B"}, s / "Corvane"},   // two flights: their common parent
      {{s / "A"}, s / "Corvane"},            // a flight on its own: beside it
      {{s / "B" / "inner"}, s / "Corvane"},  // nested flights: beside the outermost
      {{fs::path("/A")}, fs::path("/Corvane")},
  };
  std::vector<ingest::Flight> with_root = found;
  with_root.push_back(flight_at("/A"));
  for (const auto& c : cases)
    EXPECT_EQ(default_job_output_dir(c.folders, with_root), c.out)
        << (c.folders.empty() ? std::string("none") : c.folders[0].string());
  // A flight that is the file system's root has no beside.
  EXPECT_EQ(default_job_output_dir({"/"}, {flight_at("/")}), std::nullopt);
  EXPECT_EQ(job_project_name({}), "Survey");
  EXPECT_EQ(job_project_name({"/data/Field A/", "/data/B"}), "Field A");
  EXPECT_EQ(job_project_name({"/"}), "Survey");
  EXPECT_EQ(job_project_name({"."}), fs::current_path().filename().string());
}

TEST(BuildJob, OutputFolderRulesAndTheirWords) {
  test::TempDir d;
  const fs::path s = d / "Survey";
  JobRequest r;
  r.folders = {s};
  r.found = {flight_at(s / "A"), flight_at(s / "B")};
  r.flights = {chosen(r.found[0], s / "Base" / "BASE.obs")};
  r.nav_files = {s / "Base" / "BRDC.nav"};
  struct Case {
    fs::path out;
    std::string key;  // empty: allowed
  };
  const Case cases[] = {
      {s / "Corvane", ""},
      {d / "elsewhere", ""},
      {s / "A", "val.output_in_flight"},
      {s / "B" / "out", "val.output_in_flight"},  // a flight not in the job is an input too
      {s / "A" / "x" / "..", "val.output_in_flight"},
      {s, "val.output_holds_input"},
      {d.path(), "val.output_holds_input"},
      {s / "Base", "val.output_holds_input"},  // the base's folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.string());
    try {
      check_job_output_dir(c.out, r);
      EXPECT_EQ(c.key, "");
    } catch (const JobRefused& e) {
      EXPECT_EQ(e.key, c.key);
      EXPECT_EQ(e.what(), e.text(i18n::Translator("en")));
      EXPECT_NE(e.text(i18n::Translator("tr")), e.text(i18n::Translator("en")));
    }
  }
  // build_job checks them too.
  r.output_dir = s / "A" / "results";
  EXPECT_THROW(build_job(r, core::AppSettings{}), JobRefused);
}

TEST(BuildJob, SettingsThenTheRunsChoices) {
  test::TempDir d;
  const fs::path s = d / "Survey";
  JobRequest r;
  r.folders = {s};
  r.found = {flight_at(s / "one" / "F"), flight_at(s / "two" / "F")};
  for (const auto& f : r.found) r.flights.push_back(chosen(f, s / "BASE.obs"));
  r.scanned_photos = {s / "one" / "F" / "DJI_0001.JPG", s / "one" / "F" / "sub" / "x.jpg",
                      s / "one" / "F" / "sub" / "x.jpg"};
  r.output_dir = s / "Corvane";
  r.antex = JobAntex{};  // no table: nothing loaded from the machine
  core::AppSettings settings;
  settings.elevation_mask_deg = 20.0;
  settings.ratio_dynamic = false;
  settings.systems = "GE";
  settings.kml = true;
  settings.separate_by_flight = false;
  auto job = build_job(r, settings);
  EXPECT_EQ(job.engine.elevation_mask_deg, 20.0);
  EXPECT_EQ(job.engine.ratio_threshold, 3.0);
  EXPECT_EQ(job.engine.systems, "GE");
  EXPECT_TRUE(job.kml);
  EXPECT_FALSE(job.separate_by_flight);
  EXPECT_EQ(job.project_name, "Survey");
  ASSERT_EQ(job.flights.size(), 2u);
  // Same-named flights of two folders get their own output subfolders.
  EXPECT_EQ(job.flights[0].name, "F");
  EXPECT_EQ(job.flights[1].name, "F_2");
  EXPECT_EQ(job.flights[0].photos_in_subfolders, 1u);  // the same file listed twice counts once
  EXPECT_EQ(job.flights[1].photos_in_subfolders, 0u);

  r.choices.systems = "G";
  r.choices.kml = false;
  r.choices.separate_by_flight = true;
  job = build_job(r, settings);
  EXPECT_EQ(job.engine.systems, "G");
  EXPECT_FALSE(job.kml);
  EXPECT_TRUE(job.separate_by_flight);

  // The settings' geoid: EGM96 from Debian's proj-data when installed, a grid file that cannot be
  // read refused before any work.
  settings.geoid = "EGM96";
  if (const auto egm96 = core::choose_height_geoid(false, std::string("egm96")); egm96.model) {
    job = build_job(r, settings);
    ASSERT_TRUE(job.vertical_datum.geoid);
    EXPECT_EQ(job.vertical_datum.geoid->name(), "EGM96");
  }
  settings.geoid = (d / "no such grid.tif").string();
  try {
    build_job(r, settings);
    FAIL() << "a geoid grid that is not there was accepted";
  } catch (const JobRefused& e) {
    EXPECT_EQ(e.key, "val.geoid_unusable");
  }
  settings.geoid.clear();

  // A calibration file without calibrations is refused, whoever asks.
  const fs::path empty = d / "empty.atx";
  test::write_file(
      empty,
      "     1.4            M                                       ANTEX VERSION / SYST\n"
      "                                                            END OF HEADER\n");
  r.antex.reset();
  settings.antex_path = empty.string();
  try {
    build_job(r, settings);
    FAIL() << "an empty calibration file was accepted";
  } catch (const JobRefused& e) {
    EXPECT_EQ(e.key, "val.antex_empty");
  }
}

}  // namespace
}  // namespace corvane::pipeline
