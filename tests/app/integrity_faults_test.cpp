// Faults that make a whole flight wrong, end to end through `corvane --process` on a flight of the
// sample survey: the base clock a second early or 18 s late, the base stamped in UTC, the trigger
// file's clock a second off, the rover clock off, latitude and longitude swapped, a height with the
// wrong sign, a typo in the first row of a --bases table. Each job either refuses with the reason
// (status 1, or 2 for a bad table) or every photo it tags lies within 3 sigma of the truth and no
// fixed one more than 10 cm from it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/frames.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// `status` stays -1 when the command did not exit normally, a value that matches no status
// expected here; `out` and `err` hold the two streams apart, so a reason can be required on
// standard error.
struct Run {
  int status = -1;
  std::string out, err;
};

// Runs the executable through the shell and waits for it to end. The paths stand in single quotes,
// so a path must not contain one; `extra` is left unquoted so that it can carry several options or
// none. The `logs` folder must already exist, since the shell opens both redirect targets in it.
Run run_process(const fs::path& folder, const fs::path& out_dir, const std::string& extra,
                const fs::path& logs) {
  const std::string cmd = fmt::format(
      "{} --process '{}' --out '{}' --no-preview --lang en {} > "
      "'{}' 2> '{}'",
      test::corvane_exe().string(), folder.string(), out_dir.string(), extra,
      (logs / "out.txt").string(), (logs / "err.txt").string());
  const int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, test::read_file(logs / "out.txt"),
          test::read_file(logs / "err.txt")};
}

// The RINEX 3 observation text with every epoch line moved by `seconds`.
std::string shift_epochs(const std::string& text, int seconds) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // A RINEX 3 epoch record starts with "> "; header and satellite lines pass through unchanged.
    if (line.starts_with("> ")) {
      std::tm t{};
      double sec = 0.0;
      std::sscanf(line.c_str(), "> %d %d %d %d %d %lf", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &sec);
      // `std::tm` counts years from 1900 and months from 0; both offsets are undone when the line
      // is written back.
      t.tm_year -= 1900;
      t.tm_mon -= 1;
      // `time_t` carries whole seconds here, so the fraction is set aside and added back after the
      // shift.
      const double whole = std::floor(sec);
      t.tm_sec = static_cast<int>(whole);
      // `timegm` applies no time zone and no leap seconds, so the stamp moves by exactly `seconds`
      // and carries over minutes, hours and days: 00:00:00 moved by -18 becomes 23:59:42 of the
      // day before.
      const std::time_t moved = timegm(&t) + seconds;
      std::tm m{};
      gmtime_r(&moved, &m);
      // The rewritten stamp is 29 characters wide, the same columns as in the input, so
      // `substr(29)` continues with the epoch flag and satellite count. An epoch line shorter than
      // that would throw.
      line = fmt::format("> {:04d} {:02d} {:02d} {:02d} {:02d} {:10.7f}", m.tm_year + 1900,
                         m.tm_mon + 1, m.tm_mday, m.tm_hour, m.tm_min, m.tm_sec + (sec - whole)) +
             line.substr(29);
    }
    // `getline` removed the newline, so it is put back; the last line gets one even if the input
    // had none.
    out += line + "\n";
  }
  return out;
}

// The trigger file with every trigger's time of week moved by `seconds`.
std::string shift_triggers(const std::string& text, double seconds) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    // The time of week is the field between the first two tabs: "1\t116405.300000\t[2320]" moved
    // by 1.0 becomes "1\t116406.300000\t[2320]". The week is not touched, so a shift across a
    // week's end would not wrap. A line with fewer than two tabs is kept as it is.
    if (a != std::string::npos && b != std::string::npos)
      line = line.substr(0, a + 1) +
             fmt::format("{:.6f}", std::stod(line.substr(a + 1, b - a - 1)) + seconds) +
             line.substr(b);
    out += line + "\n";
  }
  return out;
}

// Rows of a CSV file with a heading, as column name -> value.
std::vector<std::map<std::string, std::string>> csv_rows(const fs::path& p) {
  // Splits at each comma with no handling of quotes, so it suits tables whose cells contain no
  // commas.
  std::istringstream in(test::read_file(p));
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
    if (names.empty()) {
      names = f;
      continue;
    }
    std::map<std::string, std::string> row;
    // Stops at the shorter of row and heading. A cell missing at the end leaves its name out of
    // the map, so a later `row.at()` throws instead of reading an empty value.
    for (std::size_t i = 0; i < f.size() && i < names.size(); ++i) row[names[i]] = f[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Generates the survey once for the whole suite and shares it between the tests. Tests spoil and
// process copies made by `one_flight`, so the original stays intact and its scenario remains the
// truth that `expect_tags_honest` compares against.
class IntegrityFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist first because the survey is written inside it; teardown deletes the
    // two in reverse order.
    dir_ = new test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(dir_->path() / "survey"));
  }
  static void TearDownTestSuite() {
    delete survey_;
    delete dir_;
  }

  // A copy of the survey's base and first flight (the others are left out to keep it quick).
  fs::path one_flight(const test::TempDir& d) const {
    const fs::path root = d / "survey";
    // The recursive copies below create their own target folder but not its parent, so the root is
    // made first.
    fs::create_directories(root);
    fs::copy(survey_->root / "Base", root / "Base", fs::copy_options::recursive);
    const auto& f = survey_->flights.front();
    fs::copy(f.folder, root / f.name, fs::copy_options::recursive);
    return root;
  }

  // Every photo the job tagged lies within 3 sigma of the truth, and a fixed one within 10 cm.
  // Returns how many were checked.
  std::size_t expect_tags_honest(const fs::path& out_dir, const std::string& why) const {
    const auto& f = survey_->flights.front();
    const fs::path positions = out_dir / f.name / "Corvane_positions.csv";
    // No positions file counts as zero photos, not as a failure; the caller decides whether zero
    // is right for its case.
    if (!fs::exists(positions)) return 0;
    // The flight's triggers renumbered from 1, as the sample writes them.
    std::vector<core::Vec3> truth;
    // Both ends of the flight's time span are included, and scenario order is kept, so photo
    // number n belongs to `truth[n - 1]`.
    for (const auto& e : survey_->scenario.events)
      if (e.tow >= f.start_tow && e.tow <= f.end_tow) truth.push_back(e.camera_ecef);
    std::size_t checked = 0;
    for (const auto& row : csv_rows(positions)) {
      const std::string& photo = row.at("photo");
      // The number is the four digits that precede the last six characters of the photo's name, so
      // a name ending in 0007 plus six characters gives 7.
      const int seq = std::stoi(photo.substr(photo.size() - 10, 4));
      EXPECT_GE(seq, 1);
      EXPECT_LE(static_cast<std::size_t>(seq), truth.size());
      // The expectations above record a failure but do not stop the loop; this keeps a bad number
      // from indexing outside `truth`.
      if (seq < 1 || static_cast<std::size_t>(seq) > truth.size()) continue;
      const double lat = std::stod(row.at("latitude_deg")),
                   lon = std::stod(row.at("longitude_deg"));
      const core::Vec3 ours = core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD,
                                                     std::stod(row.at("height_m_ellipsoid_WGS84")));
      // The difference is turned into east, north and up at the tagged position, so horizontal and
      // vertical misses can be held against their own accuracies. The rotation keeps the length,
      // so `miss.norm()` is still the full distance.
      const core::Vec3 miss =
          core::enu_matrix(lat * core::DEG2RAD, lon * core::DEG2RAD) * (ours - truth[seq - 1]);
      const double h = std::hypot(miss.x(), miss.y()), v = std::fabs(miss.z());
      // The limit grows with the accuracy the job claims: 0.02 m allows 3 x 0.02 + 0.005 = 0.065
      // m.
      EXPECT_LE(h, 3.0 * std::stod(row.at("accuracy_h_m")) + 0.005) << why << ": " << photo;
      EXPECT_LE(v, 3.0 * std::stod(row.at("accuracy_v_m")) + 0.005) << why << ": " << photo;
      if (row.at("status") == "fixed") {
        // This limit ignores the claimed accuracy: a fixed photo claiming 0.05 m could pass the
        // horizontal test at 0.155 m, but not this one.
        EXPECT_LT(miss.norm(), 0.10) << why << ": " << photo;
      }
      ++checked;
    }
    return checked;
  }

  static test::TempDir* dir_;
  static selftest::SampleSurvey* survey_;
};
test::TempDir* IntegrityFaults::dir_ = nullptr;
selftest::SampleSurvey* IntegrityFaults::survey_ = nullptr;

TEST_F(IntegrityFaults, EachFaultIsRefusedWithItsReasonOrTagsOnlyHonestPositions) {
  const auto& flight = survey_->flights.front();
  const std::string base_name = survey_->base_obs.filename().string();
  struct Case {
    std::string name;
    // Receives the root of the copied survey, and runs before the job so that the job reads the
    // damaged files.
    std::function<void(const fs::path& root)> spoil;
    std::string options;
    int status;
    std::string err_has;  // the reason, on standard error
  };
  const auto rewrite = [](const fs::path& p, const std::function<std::string(std::string)>& f) {
    test::write_file(p, f(test::read_file(p)));
  };
  const Case cases[] = {
      {"clean", [](const fs::path&) {}, "", 0, ""},
      {"base clock 1 s early",
       [&](const fs::path& r) {
         rewrite(r / "Base" / base_name, [](std::string t) { return shift_epochs(t, -1); });
       },
       "", 1, "the base file's time stamps are 1 s off the satellites"},
      {"base clock 18 s late",
       [&](const fs::path& r) {
         rewrite(r / "Base" / base_name, [](std::string t) { return shift_epochs(t, 18); });
       },
       "", 1, "the base file's time stamps are 18 s off the satellites"},
      {"base stamped in UTC",
       [&](const fs::path& r) {
         // GPS time is 18 s ahead of UTC, so a UTC stamp read as GPS time is 18 s early. The
         // expected text includes the UTC hint, which the 18 s late case does not ask for.
         rewrite(r / "Base" / base_name, [](std::string t) { return shift_epochs(t, -18); });
       },
       "", 1, "the base file's time stamps are 18 s off the satellites (UTC written as GPS time?)"},
      {"rover clock 1 s late",
       [&](const fs::path& r) {
         // `flight` holds paths in the shared survey; just the file name is taken from it, so the
         // copy is changed and not the original.
         rewrite(r / flight.name / flight.rover_obs.filename(),
                 [](std::string t) { return shift_epochs(t, 1); });
       },
       "", 1, "the rover file's time stamps are 1 s off the satellites"},
      {"trigger clock 1 s off",
       [&](const fs::path& r) {
         rewrite(r / flight.name / flight.mrk.filename(),
                 [](std::string t) { return shift_triggers(t, 1.0); });
       },
       "", 1,
       "camera positions differ from the aircraft's own by more than its solution can "
       "explain"},
      {"latitude and longitude swapped", [](const fs::path&) {},
       fmt::format("--base-llh {},{},{}", selftest::BASE_LON_DEG, selftest::BASE_LAT_DEG,
                   selftest::BASE_HEIGHT),
       1, "latitude and longitude look swapped"},
      {"height with the wrong sign", [](const fs::path&) {},
       fmt::format("--base-llh {},{},{}", selftest::BASE_LAT_DEG, selftest::BASE_LON_DEG,
                   -selftest::BASE_HEIGHT),
       1, "the height looks typed with the wrong sign"},
      {"--bases typo in the first row",
       [&](const fs::path& r) {
         // Written beside the survey folder, at the path the loop below puts in place of BASES.
         test::write_file(r.parent_path() / "bases.csv",
                          fmt::format("{},{}x,{},{}\n", base_name, selftest::BASE_LAT_DEG,
                                      selftest::BASE_LON_DEG, selftest::BASE_HEIGHT));
       },
       "--bases BASES", 2, "line 1: \"39.45x\" is not a number"},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps one fault, and its output, from leaking into the next.
    test::TempDir d;
    const fs::path root = one_flight(d);
    c.spoil(root);
    std::string options = c.options;
    // The search is case-sensitive, so it finds the placeholder and not the option `--bases`
    // itself. The path is known only once this case's folder exists.
    if (const auto at = options.find("BASES"); at != std::string::npos)
      options.replace(at, 5, (d / "bases.csv").string());
    const auto r = run_process(root, d / "out", options, d.path());
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << "\n" << r.err;
    }
    // Run for refused cases too, so any positions file they leave behind is judged as well.
    const std::size_t checked = expect_tags_honest(d / "out", c.name);
    if (c.name == "clean") {
      // The undamaged case must have all its photos compared; without this, a job that tagged
      // nothing would satisfy the accuracy checks.
      EXPECT_EQ(checked, flight.photos.size()) << r.err;
      EXPECT_NE(r.out.find("passed: the aircraft's own positions ("), std::string::npos) << r.out;
    } else if (c.status == 1) {
      // A refused flight gets no copy, and the report's verdict names the reason.
      EXPECT_EQ(checked, 0u) << c.name;
      const std::string report = test::read_file(d / "out" / "Corvane_Report.html");
      EXPECT_NE(report.find("failed a check and were not delivered"), std::string::npos) << c.name;
      EXPECT_NE(report.find("class=\"check-refused\""), std::string::npos) << c.name;
    }
  }
}

// Raises the base by 70 m and passes the override option. Tags solved from such a base are not
// expected near the truth, so the test looks at the warnings, the delivered file and the report,
// and leaves `expect_tags_honest` out.
TEST_F(IntegrityFaults, AnAcceptedFarBaseGoesOnAndSaysSo) {
  test::TempDir d;
  const fs::path root = one_flight(d);
  const auto r =
      run_process(root, d / "out",
                  fmt::format("--base-llh {},{},{} --accept-base-position", selftest::BASE_LAT_DEG,
                              selftest::BASE_LON_DEG, selftest::BASE_HEIGHT + 70.0),
                  d.path());
  EXPECT_NE(r.err.find("warning: " + survey_->flights.front().name +
                       ": the base position in use (given by the user: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("solved with this position as the user asked (--accept-base-position)"),
            std::string::npos)
      << r.err;
  // The positions file shows that the flight was delivered despite the failed check.
  EXPECT_TRUE(fs::exists(d / "out" / survey_->flights.front().name / "Corvane_positions.csv"))
      << r.err;
  const std::string report = test::read_file(d / "out" / "Corvane_Report.html");
  // The report must mark the check as overridden, a different class from the one required for
  // refused flights.
  EXPECT_NE(report.find("class=\"check-overridden\""), std::string::npos);
  EXPECT_NE(report.find("--accept-base-position"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
