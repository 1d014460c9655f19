// LiDAR sets, RPOS files, trajectory correction and the geotag outputs, on synthetic recordings.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "i18n/translator.h"
#include "lidar/geotag.h"
#include "lidar/lidar_error.h"
#include "lidar/lidar_set.h"
#include "lidar/rpos.h"
#include "lidar/trajectory.h"
#include "lidar_synthetic.h"
#include "support/test_support.h"

namespace corvane::lidar {
namespace {

namespace fs = std::filesystem;
using core::Vec3;
using test::Flight;

// Puts a file together as header, records, trailing bytes. The records are copied straight from
// memory, so RposRecord must have exactly the on-disk layout of RPOS_REC bytes, without padding.
std::string rpos_bytes(const std::string& header, const std::vector<RposRecord>& recs,
                       const std::string& trailing) {
  std::string s = header;
  s.append(reinterpret_cast<const char*>(recs.data()), recs.size() * RPOS_REC);
  return s + trailing;
}

std::string header_bytes() {
  std::string h(RPOS_HEADER, '\0');
  // Neighbouring bytes differ (1, 4, 7 and so on), so a shifted or zeroed header shows up in a
  // comparison, which a header of equal bytes would hide.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<char>(i * 3 + 1);
  return h;
}

// Distance between a corrected record's position (its height made absolute) and the truth.
double error_m(const RposRecord& r, double origin_h, const Vec3& truth) {
  // A record's height counts from the start of the recording, so the start's ellipsoidal height is
  // added before the conversion to ECEF.
  const Vec3 p =
      core::geodetic_to_ecef(r.lat * core::DEG2RAD, r.lon * core::DEG2RAD, r.h + origin_h);
  return (p - truth).norm();
}

std::vector<bool> all_ok(std::size_t n) {
  return std::vector<bool>(n, true);
}

TEST(LidarSet, FindsSetsWithLdrAndRposOnly) {
  corvane::test::TempDir dir;
  const std::string a = "DJI_20240101120000_0001_L", b = "DJI_20240101130000_0002_L";
  // Three letters and 19 filler bytes put the model text at offset 22. The fillers are zero bytes,
  // hence the string is built from a count and not from a literal.
  std::string ldr = "LDR" + std::string(19, '\0') + "L3" + std::string(10, 'x');
  corvane::test::write_file(dir / (a + ".LDR"), ldr);
  corvane::test::write_file(dir / (a + ".rpos"), std::string(360, '\0'));
  corvane::test::write_file(dir / (a + ".RTK"), "123");
  // The same stem, but .TXT is not part of a set, so three files are counted below.
  corvane::test::write_file(dir / (a + ".TXT"), "ignored");
  // The second recording has no RPOS file and therefore gives no set.
  corvane::test::write_file(dir / (b + ".LDR"), "xyz");
  corvane::test::write_file(dir / (b + ".RTK"), "1");
  // The time part has 13 digits where the valid stems have 14, so the name does not match.
  corvane::test::write_file(dir / "DJI_2024010112000_0001_L.LDR", "short time");

  const auto sets = find_sets(dir.path());
  ASSERT_EQ(sets.size(), 1u);
  const LidarSet& s = sets[0];
  EXPECT_EQ(s.stem, a);
  EXPECT_EQ(s.files.size(), 3u);
  // The lookup accepts the extension with or without its dot and in either case, while the path it
  // returns keeps the spelling on disk.
  ASSERT_TRUE(s.get("rpos"));
  EXPECT_EQ(s.get(".RPOS")->filename(), a + ".rpos");
  EXPECT_FALSE(s.get(".TXT"));
  // 34 bytes of LDR, 360 of RPOS and 3 of RTK make 397.
  EXPECT_EQ(s.size_bytes(), ldr.size() + 360 + 3);
  EXPECT_EQ(s.model(), "L3");

  LidarSet odd = s;
  // A control character stands where the model begins. The hex escape ends before Z, since Z is no
  // hex digit, so these are two separate characters.
  corvane::test::write_file(dir / "odd.LDR", "LDR" + std::string(19, ' ') + "\x01Z");
  // Entry 0 has to be the LDR file, because the model is read from it. Only the copy is changed;
  // its list still names the other two files.
  odd.files[0].second = dir / "odd.LDR";
  // The three bytes are U+FFFD in UTF-8: the unprintable byte is replaced and the readable Z
  // stays.
  EXPECT_EQ(odd.model(), "\xEF\xBF\xBDZ");
  odd.files[0].second = dir / "missing.LDR";
  EXPECT_EQ(odd.model(), "");
  // The missing LDR counts as nothing, which leaves 360 + 3.
  EXPECT_EQ(odd.size_bytes(), 363u);
  EXPECT_TRUE(find_sets(dir / "no-such-folder").empty());
}

TEST(Rpos, ReadsFieldsAndWritesBackByteForByte) {
  corvane::test::TempDir dir;
  Flight f;
  // Three records at 200 Hz. The builder cuts the product down to an integer, so the assertion on
  // the count below guards against rounding.
  f.duration = 3.0 / 200.0;
  f.build();
  ASSERT_EQ(f.records.size(), 3u);
  const std::string bytes = rpos_bytes(header_bytes(), f.records, "TRAILER");
  ASSERT_EQ(bytes.size(), 120u + 3 * 240 + 7);
  corvane::test::write_file(dir / "a.RPOS", bytes);

  const RposFile r = read_rpos(dir / "a.RPOS");
  EXPECT_EQ(r.header, header_bytes());
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.trailing, "TRAILER");
  // Field offsets, read independently of the struct.
  double sow = 0, lat = 0;
  std::uint16_t week = 0;
  // Reads the second record: 120 header bytes plus one record of 240, then week at offset 6,
  // seconds of week at 8 and latitude at 16. memcpy avoids reading through pointers that may not
  // be aligned.
  std::memcpy(&week, bytes.data() + 120 + 240 + 6, 2);
  std::memcpy(&sow, bytes.data() + 120 + 240 + 8, 8);
  std::memcpy(&lat, bytes.data() + 120 + 240 + 16, 8);
  EXPECT_EQ(r.records[1].week, week);
  EXPECT_EQ(r.records[1].sow, sow);
  EXPECT_EQ(r.records[1].lat, lat);
  EXPECT_EQ(week, 2300);

  write_rpos(dir / "b.RPOS", r);
  EXPECT_EQ(corvane::test::read_file(dir / "b.RPOS"), bytes);
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(dir / "b.RPOS.tmp"));

  // Shorter than the 120-byte header, so no record can even begin.
  corvane::test::write_file(dir / "short.RPOS", std::string(100, 'x'));
  EXPECT_THROW(read_rpos(dir / "short.RPOS"), Error);
  EXPECT_THROW(read_rpos(dir / "missing.RPOS"), Error);
}

TEST(Trajectory, ConstantOffsetIsRemovedAndOriginHeightFound) {
  Flight f;
  // Drift is PPK minus RPOS in east, north, up: the records lie 1 m west, 2 m south and 3 m below
  // the truth.
  f.drift = [](double) { return Vec3(1.0, 2.0, 3.0); };
  f.build();
  // The lever is given here as zero forward and right. The next two tests leave that argument out
  // and check the lever the correction finds by itself.
  const auto c = correct_trajectory(f.records, f.sol_t, f.sol_ecef, all_ok(f.sol_t.size()), 1.0,
                                    0.1, std::array<double, 2>{0.0, 0.0});
  double worst = 0;
  for (std::size_t k = 0; k < c.records.size(); ++k)
    worst = std::max(worst, error_m(c.records[k], c.stats.origin_h_ell, f.truth_ecef[k]));
  EXPECT_LT(worst, 0.003);
  // The builder's record heights start at 0 from a point 3 m too low, so the true start height can
  // come only from the PPK track.
  EXPECT_NEAR(c.stats.origin_h_ell, f.origin_h, 0.003);
  // A constant vertical offset is taken up by the start height, so the up shift is about 0.
  EXPECT_NEAR(c.stats.shift_median_m[0], 1.0, 0.002);
  EXPECT_NEAR(c.stats.shift_median_m[1], 2.0, 0.002);
  EXPECT_NEAR(c.stats.shift_median_m[2], 0.0, 0.002);
  EXPECT_LT(c.stats.shift_range_m[0], 0.002);
  EXPECT_EQ(c.stats.epochs, static_cast<int>(f.sol_t.size()));
  ASSERT_TRUE(c.stats.resid_rms_m);
  EXPECT_LT((*c.stats.resid_rms_m)[0], 0.002);
  // Head bytes, time, attitude and rest stay; d follows the new height.
  for (std::size_t k = 0; k < c.records.size(); k += 997) {
    const RposRecord &a = f.records[k], &b = c.records[k];
    EXPECT_EQ(a.hdr, b.hdr);
    EXPECT_EQ(a.week, b.week);
    EXPECT_EQ(a.sow, b.sow);
    EXPECT_EQ(a.qw, b.qw);
    EXPECT_EQ(a.qz, b.qz);
    EXPECT_EQ(a.rest, b.rest);
    // Down is the exact negative of height, so both must be rewritten together.
    EXPECT_EQ(b.d, -b.h);
    // Local north and east move by the drift itself, 2 m and 1 m, in step with latitude and
    // longitude.
    EXPECT_NEAR(b.n - a.n, 2.0, 0.002);
    EXPECT_NEAR(b.e - a.e, 1.0, 0.002);
  }
}

TEST(Trajectory, RecoversVaryingDriftAndLever) {
  Flight f;
  // Each axis changes slowly: east between 0.4 and 1.2 m, north from -0.5 m to about -0.05 m after
  // 150 s, up between 1.7 and 2.3 m. One constant offset could not reach the 3 cm limit below.
  f.drift = [](double t) {
    return Vec3(0.8 + 0.4 * std::sin(t / 20.0), -0.5 + 0.003 * t, 2.0 + 0.3 * std::cos(t / 25.0));
  };
  // The antenna sits 25 cm ahead of the IMU and 10 cm to its left. The turns of the stadium path
  // rotate that offset in the ENU frame, which separates it from the slow drift.
  f.lever_fwd = 0.25;
  f.lever_right = -0.10;
  f.build();
  const auto c = correct_trajectory(f.records, f.sol_t, f.sol_ecef, all_ok(f.sol_t.size()));
  EXPECT_NEAR(c.stats.lever_fwd_right_m[0], 0.25, 0.02);
  EXPECT_NEAR(c.stats.lever_fwd_right_m[1], -0.10, 0.02);
  double worst = 0;
  for (std::size_t k = 0; k < c.records.size(); ++k)
    worst = std::max(worst, error_m(c.records[k], c.stats.origin_h_ell, f.truth_ecef[k]));
  EXPECT_LT(worst, 0.03);
}

TEST(Trajectory, ForwardLeverIsReportedButNotApplied) {
  Flight f;
  // The heading flips after 60 s, so a forward lever of 0.3 m shows as +0.3 m east on the way out
  // and -0.3 m on the way back. That jump tells it apart from a steady offset.
  f.out_and_back = true;
  f.duration = 120.0;
  f.lever_fwd = 0.3;
  f.build();
  const auto c = correct_trajectory(f.records, f.sol_t, f.sol_ecef, all_ok(f.sol_t.size()));
  EXPECT_NEAR(c.stats.lever_fwd_right_m[0], 0.3, 0.01);
  EXPECT_NEAR(c.stats.lever_fwd_right_m[1], 0.0, 0.01);
  double worst = 0;
  for (std::size_t k = 0; k < c.records.size(); ++k)
    worst = std::max(worst, error_m(c.records[k], c.stats.origin_h_ell, f.truth_ecef[k]));
  EXPECT_LT(worst, 0.01);  // the IMU track, not the antenna track 0.3 m ahead
}

TEST(Trajectory, RecordsOutsideThePpkSpanAndInvalidRecords) {
  Flight f;
  // East drift grows by 1 cm per second, so it is 0.2 m at the 20 s mark where the usable PPK
  // epochs begin.
  f.drift = [](double t) { return Vec3(0.01 * t, 0.0, 0.0); };
  f.build();
  // Latitude 0 marks a record as invalid.
  f.records[5].lat = 0.0;  // never changed
  const RposRecord untouched = f.records[5];
  // PPK only from 20 s on.
  std::vector<bool> ok(f.sol_t.size());
  for (std::size_t j = 0; j < ok.size(); ++j) ok[j] = f.sol_t[j] - f.sol_t[0] >= 20.0;
  const auto c = correct_trajectory(f.records, f.sol_t, f.sol_ecef, ok);
  // All bytes are compared, so not even the fields the correction normally rewrites may change in
  // an invalid record.
  EXPECT_EQ(std::memcmp(&c.records[5], &untouched, sizeof(RposRecord)), 0);
  const double first = c.records[0].e - f.records[0].e;
  // Before the first PPK epoch the correction holds its value from 20 s, 0.2 m, instead of running
  // the slope back to zero.
  EXPECT_NEAR(first, 0.2, 0.01);
  // 4000 records are the 20 s without PPK at 200 Hz; within them the shift must stay constant.
  for (std::size_t k = 1; k < 4000; k += 333)
    if (k != 5) {
      EXPECT_NEAR(c.records[k].e - f.records[k].e, first, 1e-9) << k;
    }
}

TEST(Trajectory, TooFewPpkEpochsOrNoValidRecordsFail) {
  Flight f;
  f.build();
  std::vector<bool> ok(f.sol_t.size(), false);
  // 19 usable epochs, spaced out over the track, are one short of the minimum.
  for (int j = 0; j < 19; ++j) ok[j * 10] = true;
  try {
    correct_trajectory(f.records, f.sol_t, f.sol_ecef, ok);
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    // The exception carries the English catalogue text, so test and code share one wording.
    EXPECT_EQ(e.what(), i18n::Translator("en").tr(TOO_FEW_PPK_EPOCHS));
  }
  // The twentieth epoch is enough, which pins the limit between 19 and 20.
  ok[1] = true;
  EXPECT_NO_THROW(correct_trajectory(f.records, f.sol_t, f.sol_ecef, ok));
  // Solutions outside the RPOS span do not count.
  std::vector<double> late = f.sol_t;
  // The recording lasts 150 s, so a delay of 1000 s moves each solution past its end. The count is
  // unchanged, but none is usable.
  for (double& t : late) t += 1000.0;
  EXPECT_THROW(correct_trajectory(f.records, late, f.sol_ecef, all_ok(late.size())), Error);
  auto zero = f.records;
  // With latitude 0 throughout there is no valid record left to correct.
  for (auto& r : zero) r.lat = 0.0;
  EXPECT_THROW(correct_trajectory(zero, f.sol_t, f.sol_ecef, all_ok(f.sol_t.size())), Error);
}

TEST(Trajectory, HatBasis) {
  // The weight says how to blend two neighbouring knots: (1 - f) of knot i plus f of knot i + 1.
  // For t = 1.5 that is half of knot 1 and half of knot 2. Outside the knots the end value holds,
  // and i stops at 1, so i + 1 stays a valid index.
  const std::vector<double> k = {0.0, 1.0, 2.0};
  struct Case {
    double t;
    std::size_t i;
    double f;
  };
  for (const Case c : {Case{-5, 0, 0.0}, Case{0, 0, 0.0}, Case{0.25, 0, 0.25}, Case{1, 0, 1.0},
                       Case{1.5, 1, 0.5}, Case{2, 1, 1.0}, Case{9, 1, 1.0}}) {
    const HatWeight h = _hat(k, c.t);
    EXPECT_EQ(h.i, c.i) << c.t;
    EXPECT_DOUBLE_EQ(h.f, c.f) << c.t;
  }
}

// A set in its own folder with the synthetic flight as its RPOS.
struct SetFixture {
  corvane::test::TempDir dir;
  Flight flight;
  LidarSet set;
  std::vector<ppk::SolutionStatus> status;
  std::string rpos;
  SetFixture() {
    // 60 s give 12000 records and, at one per 40 records, 300 PPK epochs.
    flight.duration = 60.0;
    flight.drift = [](double) { return Vec3(0.5, -0.4, 1.0); };
    flight.build();
    const fs::path src = dir / "src";
    const std::string stem = "DJI_20240101120000_0001_L";
    // The trailing part ends in a control byte, so it must be carried through as raw bytes and not
    // as text.
    rpos = rpos_bytes(header_bytes(), flight.records, "tail\x01");
    corvane::test::write_file(src / (stem + ".RPOS"), rpos);
    corvane::test::write_file(src / (stem + ".LDR"), "LDR" + std::string(19, '-') + "L3rest");
    corvane::test::write_file(src / (stem + ".RTK"), "rtk bytes");
    // at(0) throws if no set was found, so a broken fixture stops the test at once.
    set = find_sets(src).at(0);
    // In each ten epochs one is FLOAT, one SINGLE and eight are FIXED, which gives the fixed ratio
    // of 0.8 checked below.
    for (std::size_t j = 0; j < flight.sol_t.size(); ++j)
      status.push_back(j % 10 == 3 ? ppk::FLOAT : (j % 10 == 7 ? ppk::SINGLE : ppk::FIXED));
  }
};

// A float far from survey accuracy (its own sigma of tens of metres, its position that far off)
// does not steer the correction; the epochs at survey accuracy alone still put it on the truth.
TEST(GeotagLidar, FloatsBeyondSurveyAccuracyDoNotSteerTheCorrection) {
  SetFixture fx;
  std::vector<std::array<double, 3>> sd(fx.flight.sol_t.size(), {0.01, 0.01, 0.02});
  auto ecef = fx.flight.sol_ecef;
  for (std::size_t j = 0; j < ecef.size(); ++j)
    if (fx.status[j] == ppk::FLOAT) {
      // Moves the float epochs about 54 m away. One in ten of them taking part at full weight
      // would push the result far past the 5 mm limit.
      ecef[j] += Vec3(30.0, -20.0, 40.0);
      // The sigmas match the size of the error, so the epoch itself says that it is poor.
      sd[j] = {20.0, 20.0, 40.0};
    }
  const fs::path out = fx.dir / "out" / "wide";
  const auto summary = geotag_lidar(fx.set, fx.flight.sol_t, ecef, fx.status, out, false, sd);
  const RposFile corrected = read_rpos(out / (fx.set.stem + ".RPOS"));
  ASSERT_EQ(corrected.records.size(), fx.flight.records.size());
  for (std::size_t k = 0; k < corrected.records.size(); k += 1001)
    EXPECT_LT(error_m(corrected.records[k], summary["origin_h_ell"].get<double>(),
                      fx.flight.truth_ecef[k]),
              0.005);
}

TEST(GeotagLidar, WritesCorrectedSetLinksRawFilesAndSideFiles) {
  SetFixture fx;
  const fs::path out = fx.dir / "out" / "flight";
  const std::string stem = fx.set.stem;
  const auto summary = geotag_lidar(fx.set, fx.flight.sol_t, fx.flight.sol_ecef, fx.status, out);

  // The keys are collected in their stored order, so this checks the order of the summary as well
  // as its content.
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"software", "method", "stem", "model", "rpos_source",
                                            "resid_rms_m", "lever_fwd_right_m", "shift_median_m",
                                            "shift_range_m", "epochs", "origin_h_ell",
                                            "epochs_used", "fixed_ratio", "pos_epochs"}));
  EXPECT_EQ(summary["model"], "L3");
  EXPECT_EQ(summary["rpos_source"], stem + ".RPOS");
  EXPECT_NEAR(summary["fixed_ratio"].get<double>(), 0.8, 1e-12);
  // The .pos file counts all epochs, the single solutions included, whatever the correction made
  // use of.
  EXPECT_EQ(summary["pos_epochs"], static_cast<int>(fx.flight.sol_t.size()));
  EXPECT_NEAR(summary["shift_median_m"][0].get<double>(), 0.5, 0.003);

  // Raw files are hard links of the sources; the sources are untouched.
  EXPECT_TRUE(fs::equivalent(out / (stem + ".RTK"), fx.set.get(".RTK").value()));
  EXPECT_TRUE(fs::equivalent(out / (stem + ".LDR"), fx.set.get(".LDR").value()));
  EXPECT_EQ(corvane::test::read_file(fx.set.get(".RPOS").value()), fx.rpos);

  // Corrected RPOS: same header, heads, rest and trailing bytes; positions moved.
  const RposFile corrected = read_rpos(out / (stem + ".RPOS"));
  EXPECT_EQ(corrected.header, header_bytes());
  EXPECT_EQ(corrected.trailing, "tail\x01");
  ASSERT_EQ(corrected.records.size(), fx.flight.records.size());
  for (std::size_t k = 0; k < corrected.records.size(); k += 1001) {
    EXPECT_EQ(corrected.records[k].hdr, fx.flight.records[k].hdr);
    EXPECT_EQ(corrected.records[k].rest, fx.flight.records[k].rest);
    EXPECT_LT(error_m(corrected.records[k], summary["origin_h_ell"].get<double>(),
                      fx.flight.truth_ecef[k]),
              0.005);
  }

  const std::string json = corvane::test::read_file(out / (stem + ".TALVIKPPK.json"));
  // The Turkish letters and the arrow must be in the file as plain UTF-8, not as escape sequences.
  EXPECT_NE(json.find("\"method\": \"PPK anten → RPOS kayma eğrisi + kol\""), std::string::npos);
  EXPECT_EQ(nlohmann::ordered_json::parse(json), summary);

  const std::string pos = corvane::test::read_file(out / (stem + ".TALVIKPPK.pos"));
  EXPECT_EQ(pos.rfind("% program   : Corvane (Talvik)\n", 0), 0u);
  // Finds the first line that begins with the week number, which skips the header lines.
  const auto first_data = pos.find("\n2300 ");
  ASSERT_NE(first_data, std::string::npos);
  const std::string line =
      pos.substr(first_data + 1, pos.find('\n', first_data + 1) - first_data - 1);
  // Week 4, a space, time 12, three coordinates of 15, two integers of 4 and three sigmas of 9
  // make 97 characters.
  EXPECT_EQ(line.size(), 4 + 1 + 12 + 3 * 15 + 4 + 4 + 3 * 9);
  EXPECT_EQ(line.substr(0, 18), "2300   345600.000 ");
  // Column 62 follows 17 characters of time and 45 of coordinates. The first epoch of the fixture
  // is FIXED.
  EXPECT_EQ(line.substr(62, 8), "   1   0");
  // No sigmas were passed to this call, so the columns are filled with zeros and keep the line
  // length.
  EXPECT_EQ(line.substr(70), "   0.0000   0.0000   0.0000");
}

TEST(GeotagLidar, SecondRunKeepsLinksAndReplacesOutputs) {
  SetFixture fx;
  const fs::path out = fx.dir / "out";
  const std::string stem = fx.set.stem;
  geotag_lidar(fx.set, fx.flight.sol_t, fx.flight.sol_ecef, fx.status, out, false);
  // With the link option off the raw file is a separate copy: equal bytes, but another file on
  // disk.
  EXPECT_FALSE(fs::equivalent(out / (stem + ".RTK"), fx.set.get(".RTK").value()));
  EXPECT_EQ(corvane::test::read_file(out / (stem + ".RTK")), "rtk bytes");
  corvane::test::write_file(out / (stem + ".RTK"), "kept");  // an existing copy stays
  corvane::test::write_file(out / (stem + ".TALVIKPPK.json"), "old");
  geotag_lidar(fx.set, fx.flight.sol_t, fx.flight.sol_ecef, fx.status, out);
  EXPECT_EQ(corvane::test::read_file(out / (stem + ".RTK")), "kept");
  EXPECT_NE(corvane::test::read_file(out / (stem + ".TALVIKPPK.json")), "old");
  // After two runs no temporary or partial file may remain.
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_TRUE(e.path().extension() != ".tmp" && e.path().extension() != ".part") << e.path();
}

// Writing into the set's own folder would put the corrected RPOS over the recording: refused, and
// the source stays byte for byte.
TEST(GeotagLidar, NeverWritesOverItsInputs) {
  SetFixture fx;
  EXPECT_THROW(geotag_lidar(fx.set, fx.flight.sol_t, fx.flight.sol_ecef, fx.status, fx.set.folder),
               Error);
  EXPECT_THROW(
      geotag_lidar(fx.set, fx.flight.sol_t, fx.flight.sol_ecef, fx.status, fx.set.folder / "."),
      Error);
  EXPECT_EQ(corvane::test::read_file(fx.set.get(".RPOS").value()), fx.rpos);
  // The refusal comes before any output, so no side file appears either.
  EXPECT_FALSE(fs::exists(fx.set.folder / (fx.set.stem + ".TALVIKPPK.json")));
}

TEST(GeotagLidar, FailingSetGivesErrorMapAndOthersGoOn) {
  SetFixture fx;
  const std::string stem2 = "DJI_20240101130000_0002_L";
  corvane::test::write_file(fx.set.folder / (stem2 + ".LDR"), "LDR");
  // 10 bytes cannot hold the header, so this set fails while the first one is good.
  corvane::test::write_file(fx.set.folder / (stem2 + ".RPOS"), std::string(10, 'x'));
  const auto sets = find_sets(fx.set.folder);
  ASSERT_EQ(sets.size(), 2u);
  // The fourth member, the sigmas, is left empty.
  const SolutionArrays track{fx.flight.sol_t, fx.flight.sol_ecef, fx.status, {}};
  const auto out = geotag_lidar_sets(sets, "Flight 1", track, fx.dir / "out");
  ASSERT_EQ(out.size(), 2u);
  // Results keep the order of the sets: the good one has its summary at 0, the failed one its
  // error map at 1.
  EXPECT_TRUE(out[0].contains("origin_h_ell"));
  // The stem, the English text, and the catalogue row it came from with its values.
  EXPECT_EQ(out[1].size(), 4u);
  EXPECT_EQ(out[1]["error_key"], "lidar.err_short_rpos");
  EXPECT_EQ(out[1]["stem"], stem2);
  EXPECT_FALSE(out[1]["error"].get<std::string>().empty());

  // Too few PPK epochs: the error text is the correction's.
  SolutionArrays singles = track;
  // Single solutions do not count for the correction, so a full-length track still has too few
  // epochs.
  singles.status.assign(track.status.size(), ppk::SINGLE);
  const auto failed = geotag_lidar_sets({sets[0]}, "Flight 1", singles, fx.dir / "out2");
  EXPECT_EQ(failed.at(0)["error"], "not enough PPK epochs for the trajectory correction");
  // The report says it in its own language, the console in English.
  const nlohmann::json kept = failed.at(0);
  EXPECT_EQ(lidar_error_text(kept, i18n::Translator("tr")),
            "yörünge düzeltmesi için yeterli PPK epoku yok");
  EXPECT_EQ(lidar_error_text(kept, i18n::Translator("en")),
            "not enough PPK epochs for the trajectory correction");
  // A set without its RPOS file: named in both languages.
  LidarSet no_rpos = sets[0];
  // The list is keyed by extension in upper case with its dot. The file stays on disk; only this
  // copy of the set forgets it.
  std::erase_if(no_rpos.files, [](const auto& f) { return f.first == ".RPOS"; });
  const auto missing = geotag_lidar_sets({no_rpos}, "Flight 1", track, fx.dir / "out3");
  EXPECT_EQ(missing.at(0)["error"], no_rpos.stem + ": no RPOS file");
  EXPECT_EQ(lidar_error_text(nlohmann::json(missing.at(0)), i18n::Translator("tr")),
            no_rpos.stem + ": RPOS dosyası yok");
}

}  // namespace
}  // namespace corvane::lidar
