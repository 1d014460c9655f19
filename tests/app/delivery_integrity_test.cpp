// The built executable on the faults surveyors meet, each built from the sample survey (whose truth
// is known): the rover log ending before the last trigger, the base log ending mid-flight, a few
// satellites only for half a minute, a photo the camera never saved, import files that cannot be
// written, a corrupt installed antenna table, and a job that leaves a flight out. For every case,
// end to end through `corvane --process`: the job refuses with a reason, or every photo it tags
// lies within 3 sigma of the truth and no photo tagged fixed is more than 10 cm off; and the job
// never ends with status 0 while any photo given lacks survey accuracy.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "photos/exif_io.h"
#include "photos/photo_fixtures.h"
#include "ppk/accuracy.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the executable (or a copy of it) through the shell, optionally under a file size limit in
// 512-byte blocks, with its output in files of `dir`.
Outcome run_exe(const fs::path& exe, const std::vector<std::string>& args, const fs::path& dir,
                int size_limit_blocks = 0) {
  std::string cmd;
  if (size_limit_blocks > 0)  // a write past the limit then fails with EFBIG instead of a signal
    cmd += fmt::format("trap '' XFSZ; ulimit -f {}; ", size_limit_blocks);
  cmd += "exec '" + exe.string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + (dir / "stdout.txt").string() + "' 2>'" + (dir / "stderr.txt").string() + "'";
  const int st = std::system(
      ("/bin/sh -c \"" + std::regex_replace(cmd, std::regex("\""), "\\\"") + "\"").c_str());
  Outcome o;
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = test::read_file(dir / "stdout.txt");
  o.err = test::read_file(dir / "stderr.txt");
  return o;
}

// Seconds of week of a RINEX 3 epoch line ("> 2026 06 07 05 12  0.0000000  0  6"): the survey
// is recorded on a Sunday, the first day of the GPS week.
double epoch_tow(const std::string& line) {
  std::istringstream in(line.substr(2));
  int y, mo, d, h, mi;
  double s;
  in >> y >> mo >> d >> h >> mi >> s;
  return h * 3600.0 + mi * 60.0 + s;
}

// Rewrites the epochs of a RINEX observation text: `keep` says whether an epoch stays, `sats`
// how many of its satellite lines stay (all when it answers a larger number); where it keeps
// fewer, every phase (the 2nd and 4th value: C1C L1C C2W L2W) also loses lock.
std::string edit_epochs(const std::string& text, const std::function<bool(double)>& keep,
                        const std::function<std::size_t(double)>& sats = nullptr) {
  std::istringstream in(text);
  std::string out, line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      out += line + "\n";
      header = line.find("END OF HEADER") == std::string::npos;
      continue;
    }
    if (line.rfind("> ", 0) != 0) continue;  // satellite lines are read with their epoch
    const double t = epoch_tow(line);
    const std::size_t n = std::stoul(line.substr(32, 3));
    std::vector<std::string> rows(n);
    for (auto& r : rows) std::getline(in, r);
    if (!keep(t)) continue;
    const std::size_t k = sats ? std::min(n, sats(t)) : n;
    out += line.substr(0, 32) + fmt::format("{:3d}", k) + line.substr(35) + "\n";
    for (std::size_t i = 0; i < k; ++i) {
      if (k < n)
        for (std::size_t v : {1u, 3u})
          if (3 + 16 * v + 14 < rows[i].size()) rows[i][3 + 16 * v + 14] = '1';
      out += rows[i] + "\n";
    }
  }
  return out;
}

// What a delivered copy says of its position (from its XMP packet, as every reader gets it).
struct Delivered {
  std::string name;
  int seq = 0;
  ppk::EventSolution ev;
};

double xmp_degrees(const std::string& text) {
  const auto comma = text.find(',');
  const double v = std::stod(text.substr(0, comma)) + std::stod(text.substr(comma + 1)) / 60.0;
  return text.back() == 'S' || text.back() == 'W' ? -v : v;
}

std::string attr(const std::string& xmp, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(xmp, m, std::regex(name + "=\"([^\"]*)\""))) return {};
  return m[1].str();
}

std::vector<Delivered> delivered(const fs::path& folder) {
  std::vector<Delivered> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".JPG") continue;
    const auto xmp = photos::_read_xmp_jpeg(e.path());
    if (!xmp) {
      ADD_FAILURE() << "copy without XMP: " << e.path();
      continue;
    }
    Delivered d;
    d.name = e.path().filename().string();
    d.seq = std::stoi(d.name.substr(d.name.size() - 10, 4));
    d.ev.lat = xmp_degrees(attr(*xmp, "exif:GPSLatitude"));
    d.ev.lon = xmp_degrees(attr(*xmp, "exif:GPSLongitude"));
    d.ev.height_ell = std::stod(attr(*xmp, "corvane:EllipsoidalHeight"));
    d.ev.sigma_h = std::stod(attr(*xmp, "corvane:HorizontalAccuracy"));
    d.ev.sigma_v = std::stod(attr(*xmp, "corvane:VerticalAccuracy"));
    d.ev.status = ppk::parse_status(attr(*xmp, "corvane:SolutionStatus"));
    out.push_back(std::move(d));
  }
  return out;
}

class DeliveryIntegrity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(root_->path() / "in"));
  }
  static void TearDownTestSuite() {
    delete survey_;
    delete root_;
  }

  // A copy of the survey for one case: every flight, or only the last (shortest) one.
  static fs::path copy_survey(const test::TempDir& d, bool all_flights) {
    const fs::path to = d / "survey";
    fs::copy(survey_->root, to, fs::copy_options::recursive);
    if (!all_flights)
      for (std::size_t k = 0; k + 1 < survey_->flights.size(); ++k)
        fs::remove_all(to / survey_->flights[k].name);
    return to;
  }
  static fs::path in_copy(const fs::path& copy, const fs::path& original) {
    return copy / original.lexically_relative(survey_->root);
  }

  // The truth of a flight's trigger `seq` (numbered from 1 within the flight): the camera.
  static core::Vec3 truth(const selftest::SampleFlight& f, int seq) {
    int n = 0;
    for (const auto& e : survey_->scenario.events)
      if (e.tow >= f.start_tow && e.tow <= f.end_tow && ++n == seq) return e.camera_ecef;
    ADD_FAILURE() << f.name << ": no trigger " << seq;
    return core::Vec3::Zero();
  }

  // The promise of every case: each copy within 3 sigma of the truth, fixed ones within 10 cm,
  // and status 0 only when every photo given was delivered at survey accuracy. Answers the
  // copies per flight.
  static std::map<std::string, std::vector<Delivered>> expect_honest(const fs::path& out,
                                                                     const Outcome& r,
                                                                     std::size_t photos_given) {
    std::map<std::string, std::vector<Delivered>> copies;
    std::size_t at_survey = 0;
    for (const auto& f : survey_->flights) {
      auto list = delivered(out / f.name);
      for (const auto& d : list) {
        SCOPED_TRACE(f.name + "/" + d.name);
        const core::Vec3 p = core::geodetic_to_ecef(d.ev.lat * core::DEG2RAD,
                                                    d.ev.lon * core::DEG2RAD, d.ev.height_ell);
        const double error = (p - truth(f, d.seq)).norm();
        EXPECT_LE(error, 3.0 * ppk::sigma_3d(d.ev) + 0.005)
            << "status " << ppk::status_name(d.ev.status) << ", sigma " << ppk::sigma_3d(d.ev);
        if (d.ev.status == ppk::FIXED) {
          EXPECT_LE(error, 0.10);
        }
        at_survey += ppk::at_survey_accuracy(d.ev);
      }
      copies[f.name] = std::move(list);
    }
    if (at_survey < photos_given) {
      EXPECT_NE(r.status, 0) << at_survey << " of " << photos_given
                             << " photos at survey accuracy\n"
                             << r.out << r.err;
    }
    return copies;
  }

  static std::vector<std::string> args(const fs::path& survey, const fs::path& out) {
    return {"--process",  survey.string(), "--systems", "G", "--out",
            out.string(), "--no-preview",  "--lang",    "en"};
  }

  static test::TempDir* root_;
  static selftest::SampleSurvey* survey_;
};
test::TempDir* DeliveryIntegrity::root_ = nullptr;
selftest::SampleSurvey* DeliveryIntegrity::survey_ = nullptr;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(DeliveryIntegrity, RoverEndingBeforeTheLastTriggerLeavesThatPhotoOut) {
  test::TempDir d;
  const fs::path survey = copy_survey(d, false);
  const auto& f = survey_->flights.back();
  const fs::path rover = in_copy(survey, f.rover_obs);
  const double last_trigger = survey_->scenario.events.back().tow;
  // The log ends 2.3 s before the last trigger of the moving flight.
  test::write_file(rover, edit_epochs(test::read_file(rover),
                                      [&](double t) { return t <= last_trigger - 2.3 + 1e-6; }));
  const auto r = run_exe(test::corvane_exe(), args(survey, d / "out"), d.path());
  const auto copies = expect_honest(d / "out", r, f.photos.size());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(copies.at(f.name).size(), f.photos.size() - 1);
  const std::string last = f.photos.back().filename().string();
  for (const auto& c : copies.at(f.name)) EXPECT_NE(c.name, last);
  EXPECT_TRUE(has(r.err, "1 outside the solved track")) << r.err;
  EXPECT_TRUE(has(r.err, last)) << r.err;
}

TEST_F(DeliveryIntegrity, BaseEndingMidFlightGivesHonestSinglePointCopies) {
  test::TempDir d;
  const fs::path survey = copy_survey(d, false);
  const auto& f = survey_->flights.back();
  const fs::path base = in_copy(survey, survey_->base_obs);
  const double mid = 0.5 * (f.start_tow + f.end_tow);
  test::write_file(base, edit_epochs(test::read_file(base), [&](double t) { return t <= mid; }));
  const auto r = run_exe(test::corvane_exe(), args(survey, d / "out"), d.path());
  const auto copies = expect_honest(d / "out", r, f.photos.size());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "not at survey accuracy: " + f.name)) << r.err;
  std::size_t single = 0;
  for (const auto& c : copies.at(f.name)) {
    if (c.ev.status != ppk::SINGLE) continue;
    ++single;
    // Its own figures: metres, never three equal deviations, never called survey accuracy.
    EXPECT_GT(c.ev.sigma_h, 1.0) << c.name;
    EXPECT_NE(c.ev.sigma_h / std::sqrt(2.0), c.ev.sigma_v) << c.name;
    EXPECT_TRUE(has(r.err, c.name)) << c.name << " not named\n" << r.err;
  }
  EXPECT_GE(single, f.photos.size() / 3);
  // The import files say what each position is.
  const auto csv = test::read_file(d / "out" / f.name / "Corvane_positions.csv");
  const auto geo = test::read_file(d / "out" / f.name / "geo.txt");
  const auto job = test::read_file(d / "out" / "Corvane_geolocation_status.csv");
  EXPECT_TRUE(has(csv, ",single,")) << csv;
  EXPECT_TRUE(has(geo, " status:single\n")) << geo;
  EXPECT_TRUE(has(job, ",single\n")) << job;
  EXPECT_TRUE(has(job, ",fixed\n")) << job;
  // The EXIF of a single-point copy, read by an independent tool, says so.
  if (test::have_exiftool())
    for (const auto& c : copies.at(f.name))
      if (c.ev.status == ppk::SINGLE) {
        const auto j = nlohmann::json::parse(
            test::run_capture("exiftool -j -n -GPSProcessingMethod -GPSDifferential '" +
                              (d / "out" / f.name / c.name).string() + "'"))[0];
        EXPECT_EQ(j["GPSProcessingMethod"], "GNSS single point");
        EXPECT_EQ(j["GPSDifferential"], 0);
        break;
      }
}

// Four satellites, losing lock on every epoch, for half a minute: float positions from the code,
// with sigmas of metres.
TEST_F(DeliveryIntegrity, FewSatellitesForHalfAMinuteNeverPassAsSurveyAccuracy) {
  test::TempDir d;
  const fs::path survey = copy_survey(d, false);
  const auto& f = survey_->flights.back();
  const fs::path rover = in_copy(survey, f.rover_obs);
  const double from = f.start_tow + 60.0, to = from + 30.0;
  test::write_file(rover,
                   edit_epochs(
                       test::read_file(rover), [](double) { return true; },
                       [&](double t) -> std::size_t { return t >= from && t <= to ? 4 : 99; }));
  const auto r = run_exe(test::corvane_exe(), args(survey, d / "out"), d.path());
  const auto copies = expect_honest(d / "out", r, f.photos.size());
  // Whatever the engine made of the window, the report's accuracy is not a wild figure.
  const auto html = test::read_file(d / "out" / "Corvane_Report.html");
  const std::regex acc(R"(([0-9.]+) / ([0-9.]+) cm)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), acc); it != std::sregex_iterator();
       ++it)
    EXPECT_LT(std::stod((*it)[1].str()), 100.0) << (*it)[0].str();
  std::size_t wide_float = 0;
  for (const auto& c : copies.at(f.name))
    if (c.ev.status == ppk::FLOAT && !ppk::at_survey_accuracy(c.ev)) {
      ++wide_float;
      EXPECT_TRUE(has(r.err, c.name)) << c.name << " not named\n" << r.err;
    }
  EXPECT_GE(wide_float, 3u);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "float with a 3-D sigma above 1 m")) << r.err;
}

TEST_F(DeliveryIntegrity, APhotoTheCameraNeverSavedIsNamedAsMissing) {
  test::TempDir d;
  const fs::path survey = copy_survey(d, false);
  const auto& f = survey_->flights.back();
  fs::remove(in_copy(survey, f.photos[7]));
  const auto r = run_exe(test::corvane_exe(), args(survey, d / "out"), d.path());
  const auto copies = expect_honest(d / "out", r, f.photos.size());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(copies.at(f.name).size(), f.photos.size() - 1);
  EXPECT_TRUE(has(r.err, "missing: " + f.name + ": 1 camera trigger(s) without a photo")) << r.err;
  EXPECT_TRUE(has(r.err, "#8 at ")) << r.err;
}

TEST_F(DeliveryIntegrity, ImportFilesThatCannotBeWrittenAreMissing) {
  test::TempDir d;
  const fs::path survey = copy_survey(d, false);
  const auto& f = survey_->flights.back();
  // Tiny photos under long names: each copy stays under the file size limit, while the import
  // files, one long row per photo, grow past it.
  for (std::size_t k = 0; k < f.photos.size(); ++k) {
    const fs::path src = in_copy(survey, f.photos[k]);
    const std::string stem = src.stem().string();
    const fs::path renamed =
        src.parent_path() / (stem.substr(0, stem.size() - 7) + "_" + std::string(160, 'x') +
                             stem.substr(stem.size() - 7) + src.extension().string());
    const auto utc = photos::read_capture_time(f.photos[k]);
    ASSERT_TRUE(utc);
    fs::remove(src);
    test::write_file(renamed, selftest::sample_photo(*utc, 16, 16));
    ASSERT_LT(fs::file_size(renamed), 2000u);
  }
  const auto r = run_exe(test::corvane_exe(), args(survey, d / "out"), d.path(), 8);  // 4 KiB
  const auto copies = expect_honest(d / "out", r, f.photos.size());
  EXPECT_EQ(copies.at(f.name).size(), f.photos.size()) << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const char* file : {"Corvane_positions.csv not written", "geo.txt not written",
                           "Corvane_geolocation.csv not written"})
    EXPECT_TRUE(has(r.err, std::string("missing: ") + file)) << file << "\n" << r.err;
}

TEST_F(DeliveryIntegrity, CorruptInstalledAntennaTableIsNamedWithItsReason) {
  test::TempDir d;
  const fs::path survey = copy_survey(d, false);
  // An installation of its own: the program beside a data folder with a damaged default table.
  fs::create_directories(d / "bin" / "data");
  const fs::path exe = d / "bin" / "corvane";
  fs::copy_file(test::corvane_exe(), exe);
  test::write_file(d / "bin" / "data" / "igs20.atx.gz",
                   std::string("\x1f\x8b\x08\x00", 4) + std::string(200, '\x5a'));
  const auto r = run_exe(exe, args(survey, d / "out"), d.path());
  expect_honest(d / "out", r, survey_->flights.back().photos.size());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "ANTEX: the installed antenna calibration table")) << r.err;
  EXPECT_TRUE(has(r.err, "missing: the installed antenna calibration table")) << r.err;
  EXPECT_FALSE(has(r.out + r.err, "no antenna calibration table:")) << r.out;
  const auto html = test::read_file(d / "out" / "Corvane_Report.html");
  EXPECT_TRUE(has(html, "the installed antenna calibration table cannot be used")) << "report";
  EXPECT_FALSE(has(html, "no ANTEX file"));
}

TEST_F(DeliveryIntegrity, APartialJobsReportCountsEveryPhotoAndIsNotGreen) {
  // The base ends in the middle of the second flight: the first is fixed, the second partly
  // single-point, the third has no base at all and is left out.
  test::TempDir d;
  const fs::path survey = copy_survey(d, true);
  const auto& f1 = survey_->flights[1];
  const fs::path base = in_copy(survey, survey_->base_obs);
  const double mid = 0.5 * (f1.start_tow + f1.end_tow);
  test::write_file(base, edit_epochs(test::read_file(base), [&](double t) { return t <= mid; }));
  std::size_t photos = 0;
  for (const auto& f : survey_->flights) photos += f.photos.size();
  const auto r = run_exe(test::corvane_exe(), args(survey, d / "out"), d.path());
  const auto copies = expect_honest(d / "out", r, photos);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(copies.at(survey_->flights[2].name).empty());
  std::size_t tagged = 0, survey_ok = 0;
  for (const auto& [name, list] : copies)
    for (const auto& c : list) {
      ++tagged;
      survey_ok += ppk::at_survey_accuracy(c.ev);
    }
  ASSERT_LT(survey_ok, photos);
  EXPECT_TRUE(has(r.out, fmt::format("photos: {} of {} at survey accuracy", survey_ok, photos)))
      << r.out;
  const auto html = test::read_file(d / "out" / "Corvane_Report.html");
  // Every photo counted, the left-out flight's too; the headline from photos, not green.
  EXPECT_TRUE(has(html, fmt::format("{} of {} photos at survey accuracy", survey_ok, photos)));
  EXPECT_TRUE(has(html, fmt::format("{} / {}", tagged, photos)));
  const auto head = html.find(fmt::format("{} of {} photos at survey accuracy", survey_ok, photos));
  ASSERT_NE(head, std::string::npos);
  EXPECT_FALSE(has(html.substr(head > 200 ? head - 200 : 0, 200), "#059669"));
  EXPECT_FALSE(has(html, "copies are ready for mapping"));
  EXPECT_FALSE(has(html, "fixed points are at centimetre level"));
  EXPECT_FALSE(has(html, "the positions are at centimetre level"));
}

}  // namespace
}  // namespace corvane::app
