// The checks of a whole flight on made-up figures: the base position against the base file's own
// average (each typing slip named), the camera positions against the aircraft's own (bounds per
// flag, constant offsets, drifts, single outliers), and the time-stamp findings' texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/frames.h"
#include "pipeline/integrity_checks.h"
#include "pipeline/kml_stage.h"
#include "pipeline/preview_stage.h"

namespace corvane::pipeline {
namespace {

// Feeds made-up positions, time fits and flights to the integrity findings and compares each
// outcome, text and figure with the expected one. Offsets are laid out in east-north-up metres
// around one place and turned into earth-fixed coordinates, so the difference under test is known
// beforehand. The base and aircraft checks run from case tables, the time check changes one fit
// step by step. made_flight supplies matching events and triggers to the aircraft check, and its
// events again to the last test, which follows a refused outcome into the map and preview inputs.
// The tests share no state.
core::Vec3 at_llh(double lat, double lon, double h) {
  return core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
}

// The match is exact and may stop inside a number: the part "largest 236.0" also accepts "largest
// 236.02 m", which leaves room for the small scatter added to the made positions.
bool says(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(IntegrityChecks, BasePositionAgainstTheOwnAverage) {
  const core::Vec3 antenna = at_llh(39.45, 27.88, 120.0);
  const OwnPosition own{antenna, 60};
  // The transposed matrix turns east-north-up metres into earth-fixed ones. The declared return
  // type makes the sum a finished vector before the local matrix goes; a deduced one could return
  // an unevaluated expression that still refers to it.
  const auto east = [&](double m) -> core::Vec3 {
    const core::Mat3 r = core::enu_matrix(39.45 * core::DEG2RAD, 27.88 * core::DEG2RAD);
    return antenna + r.transpose() * core::Vec3(m, 0.0, 0.0);
  };
  const auto header = [](const core::Vec3& antenna_ecef) {
    BasePositionInUse u;
    u.antenna_ecef = antenna_ecef;
    return u;
  };
  struct Case {
    const char* name;
    BasePositionInUse in_use;
    bool accepted;
    IntegrityOutcome outcome;
    const char* text_has;
  };
  // A typed position is that of the mark, and the antenna stands antenna_height above it along the
  // local vertical. With a mark at -118.4 m and 1.6 m of antenna height the antenna lies at -116.8
  // m, which is 236.8 m below the average at 120 m. Turning the mark's sign gives 118.4 + 1.6 =
  // 120.0 m, a hit, so the text can name the sign as the cause.
  const auto user = [](const core::Vec3& mark, double antenna_height, BaseSource source) {
    BasePositionInUse u;
    u.mark_ecef = mark;
    u.antenna_height = antenna_height;
    const auto g = core::ecef_to_geodetic(mark);
    u.antenna_ecef = mark + core::enu_to_ecef(core::Vec3(0, 0, antenna_height), g.lat, g.lon);
    u.source = source;
    return u;
  };
  // The distances set the bounds: 3 m passes, 20 m warns, and the datum case, about 178 m off (144
  // m north, 103 m east), is refused like the 300 m one. A typing slip is named when undoing it
  // lands on the average; the datum case fits no such slip and gets the list of likely causes. The
  // last row repeats the swapped position with accepted set, which changes Refused to Overridden.
  const Case cases[] = {
      {"surveyed", header(east(3.0)), false, IntegrityOutcome::Passed, "is 3.0 m from"},
      {"20 m", header(east(20.0)), false, IntegrityOutcome::Warning,
       "(from the base file's header) is 20.0 m from the base file's own single-point average "
       "(60 epochs): it is not a surveyed position"},
      {"swapped", user(at_llh(27.88, 39.45, 120.0), 0.0, BaseSource::User), false,
       IntegrityOutcome::Refused,
       "latitude and longitude look swapped: 39.45000000, 27.88000000 lies 0.0 m"},
      {"height sign", user(at_llh(39.45, 27.88, -118.4), 1.6, BaseSource::Table), false,
       IntegrityOutcome::Refused,
       "(from the --bases table: 39.45000000, 27.88000000, -116.800 m) is 236.8 m from"},
      {"height sign named", user(at_llh(39.45, 27.88, -118.4), 1.6, BaseSource::Table), false,
       IntegrityOutcome::Refused, "the height looks typed with the wrong sign: 118.400 m"},
      {"both", user(at_llh(27.88, 39.45, -120.0), 0.0, BaseSource::User), false,
       IntegrityOutcome::Refused,
       "latitude and longitude look swapped and the height's sign wrong"},
      {"another datum", user(at_llh(39.4513, 27.8812, 120.0), 0.0, BaseSource::User), false,
       IntegrityOutcome::Refused,
       "likely causes: coordinates in another datum, latitude and longitude swapped, or a height "
       "with the wrong sign"},
      {"header", header(east(300.0)), false, IntegrityOutcome::Refused,
       "the header's approximate position is not this base's surveyed position; the flight is "
       "refused: give the surveyed position with --base-llh, --base-xyz or --bases, or add "
       "--accept-base-position"},
      {"accepted", user(at_llh(27.88, 39.45, 120.0), 0.0, BaseSource::User), true,
       IntegrityOutcome::Overridden, "solved with this position as the user asked"},
  };
  for (const auto& c : cases) {
    const auto f = base_position_finding("BASE.obs", c.in_use, own, c.accepted);
    EXPECT_EQ(f.check, IntegrityCheck::BasePosition);
    EXPECT_EQ(f.outcome, c.outcome) << c.name << ": " << f.text.en;
    EXPECT_TRUE(says(f.text.en, c.text_has)) << c.name << ": " << f.text.en;
    EXPECT_FALSE(f.text.tr.empty());
    // The tr text must not be a mere copy of the en one.
    EXPECT_NE(f.text.tr, f.text.en);
    // The distance is measured from the antenna, not from the mark, since the file's own average
    // is a position of the antenna too.
    EXPECT_NEAR(*figure(f, "distance_m"), (c.in_use.antenna_ecef - own.ecef).norm(), 1e-9);
  }
  // The refusal names both positions.
  const auto far = base_position_finding(
      "BASE.obs", user(at_llh(27.88, 39.45, 120.0), 0, BaseSource::User), own, false);
  EXPECT_TRUE(says(far.text.en, "given by the user: 27.88000000, 39.45000000, 120.000 m"));
  EXPECT_TRUE(says(far.text.en, "own single-point average (39.4500"));
  EXPECT_TRUE(says(far.text.en, "1665.0 km")) << far.text.en;
  // Without an own average even a header position 1 m away gives NotChecked, not Passed: the
  // outcome must not claim a comparison that did not take place.
  const auto none = base_position_finding("BASE.obs", header(east(1.0)), std::nullopt, false);
  EXPECT_EQ(none.outcome, IntegrityOutcome::NotChecked);
  EXPECT_TRUE(says(none.text.en, "BASE.obs: the base position not checked"));
}

// A flight of 40 triggers flying east at 10 m/s; the aircraft's position of each is ours moved by
// `error(k)` (east, north, up; m) with the flag `flag`.
struct MadeFlight {
  // Both lists run in parallel: index k holds seq k + 1 and the same time in each.
  std::vector<ppk::EventSolution> events;
  std::vector<mark::TriggerEvent> triggers;
};
MadeFlight made_flight(const std::function<core::Vec3(int)>& error, std::optional<int> flag,
                       double our_sigma = 0.01, bool with_position = true) {
  MadeFlight f;
  const core::Vec3 start = at_llh(39.45, 27.88, 220.0);
  const core::Mat3 r = core::enu_matrix(39.45 * core::DEG2RAD, 27.88 * core::DEG2RAD);
  for (int k = 0; k < 40; ++k) {
    // The step of 20 m every 2 s makes the 10 m/s. The points lie on the plane touching the earth
    // at the start, so the last one, 780 m out, is about 5 cm higher; ours and the aircraft's
    // share this, and it cancels in the comparison.
    const core::Vec3 ours = start + r.transpose() * core::Vec3(20.0 * k, 0.0, 0.0);
    const auto g = core::ecef_to_geodetic(ours);
    ppk::EventSolution e;
    e.seq = k + 1;
    e.week = 2422;
    e.time_tow = 18000.0 + 2.0 * k;
    e.lat = g.lat_deg();
    e.lon = g.lon_deg();
    e.height_ell = g.height;
    e.status = ppk::FIXED;
    e.sigma_e = e.sigma_n = our_sigma;
    e.sigma_v = 2 * our_sigma;
    f.events.push_back(e);
    mark::TriggerEvent t;
    t.seq = e.seq;
    t.time = core::GPSTime(2422, e.time_tow);
    t.rtk_flag = flag;
    if (with_position) {
      // The error is subtracted, so ours minus the aircraft's equals error(k): an error of (0, 0,
      // -236) puts the aircraft 236 m above our position.
      const auto a = core::ecef_to_geodetic(ours - r.transpose() * error(k));
      t.lat = a.lat_deg();
      t.lon = a.lon_deg();
      t.height = a.height;
    }
    f.triggers.push_back(t);
  }
  return f;
}

TEST(IntegrityChecks, CameraPositionsAgainstTheAircraft) {
  // A small deterministic scatter of +-1 in each axis.
  const auto wobble = [](int k) {
    // Fixed sines instead of random numbers give the same scatter on each run, so the expected
    // digits stay valid.
    return core::Vec3(std::sin(k * 1.3), std::cos(k * 0.7), std::sin(k * 2.1));
  };
  struct Case {
    const char* name;
    // The lambdas in the table declare their return type because a scaled or summed vector could
    // otherwise come back as an expression referring to temporaries that are already gone.
    std::function<core::Vec3(int)> error;
    std::optional<int> flag;
    double our_sigma;
    bool accepted;
    IntegrityOutcome outcome;
    const char* text_has;
  };
  // Flag 50 counts as RTK fixed, 34 as float and 16 as single point, each with its own bounds. For
  // fixed, a constant offset of 3 m passes, since (2, 2, 1) may come from another base; 12 m warns
  // and -236 m in height is refused. The drift grows from 330 m to 720 m, so no constant offset
  // explains it. The outlier at k = 17 is reported as trigger 18. The last two rows have the same
  // scatter of metres: our sigma of 2.0 m explains it, 0.01 m does not.
  const Case cases[] = {
      {"fixed, 2 cm", [&](int k) -> core::Vec3 { return 0.02 * wobble(k); }, 50, 0.01, false,
       IntegrityOutcome::Passed, "(40 photos: 40 RTK fixed, 0 float, 0 single point): median 0.0"},
      {"fixed, own base 3 m away",
       [&](int k) -> core::Vec3 { return core::Vec3(2, 2, 1) + 0.02 * wobble(k); }, 50, 0.01, false,
       IntegrityOutcome::Passed, "median 3.00 m, largest 3.0"},
      {"fixed, 12 m constant",
       [&](int k) -> core::Vec3 { return core::Vec3(0, 12, 0) + 0.02 * wobble(k); }, 50, 0.01,
       false, IntegrityOutcome::Warning, "lie 12.0 m from the aircraft's own"},
      {"fixed, 236 m in height",
       [&](int k) -> core::Vec3 { return core::Vec3(0, 0, -236) + 0.02 * wobble(k); }, 50, 0.01,
       false, IntegrityOutcome::Refused, "vertical 236.0 m; median 236.00 m, largest 236.0"},
      {"fixed, heights above the geoid",
       [&](int k) -> core::Vec3 { return core::Vec3(0, 0, 70) + 0.02 * wobble(k); }, 50, 0.01,
       false, IntegrityOutcome::Warning, "vertical 70.0 m"},
      {"accepted", [&](int k) -> core::Vec3 { return core::Vec3(0, 0, -236) + 0.02 * wobble(k); },
       50, 0.01, true, IntegrityOutcome::Overridden,
       "kept because the user accepted the base position"},
      {"clock error: a drift",
       [&](int k) -> core::Vec3 { return core::Vec3(330.0 + 10.0 * k, 0, 0); }, 50, 0.01, false,
       IntegrityOutcome::Refused,
       "of 40 camera positions differ from the aircraft's own by more than its solution can "
       "explain"},
      {"one outlier",
       [&](int k) -> core::Vec3 { return k == 17 ? core::Vec3(0, 1.0, 0) : core::Vec3::Zero(); },
       50, 0.01, false, IntegrityOutcome::Warning, "triggers 18 (largest 1.00 m, allowed 0.5"},
      {"float, 0.5 m", [&](int k) -> core::Vec3 { return 0.5 * wobble(k); }, 34, 0.01, false,
       IntegrityOutcome::Passed, "0 RTK fixed, 40 float"},
      {"single point, metres and a geoid height",
       [&](int k) -> core::Vec3 { return core::Vec3(1, -2, 36) + 3.0 * wobble(k); }, 16, 0.01,
       false, IntegrityOutcome::Passed, "40 single point"},
      {"single point, 80 m away",
       [&](int k) -> core::Vec3 { return core::Vec3(80, 0, 0) + 3.0 * wobble(k); }, 16, 0.01, false,
       IntegrityOutcome::Refused, "horizontal 80."},
      {"fixed aircraft, our single points", [&](int k) -> core::Vec3 { return 3.0 * wobble(k); },
       50, 2.0, false, IntegrityOutcome::Passed, "40 RTK fixed"},
      {"fixed aircraft, metres off", [&](int k) -> core::Vec3 { return 3.0 * wobble(k); }, 50, 0.01,
       false, IntegrityOutcome::Refused, "the flight is refused"},
  };
  for (const auto& c : cases) {
    const auto f = made_flight(c.error, c.flag, c.our_sigma);
    const auto found = aircraft_finding(f.events, f.triggers, c.accepted);
    EXPECT_EQ(found.check, IntegrityCheck::AircraftPositions);
    EXPECT_EQ(found.outcome, c.outcome) << c.name << ": " << found.text.en;
    EXPECT_TRUE(says(found.text.en, c.text_has)) << c.name << ": " << found.text.en;
    EXPECT_FALSE(found.text.tr.empty());
    // All 40 triggers must enter the comparison, the outlier and the refused flights included.
    EXPECT_EQ(*figure(found, "compared"), 40.0) << c.name;
  }
  // Nothing to compare: no aircraft positions, or the aircraft had none (flag 0).
  for (const auto& f :
       {made_flight([](int) -> core::Vec3 { return core::Vec3::Zero(); }, 50, 0.01, false),
        made_flight([](int) -> core::Vec3 { return core::Vec3(500, 0, 0); }, 0)}) {
    // The second flight does carry positions, 500 m off, but flag 0 keeps them out of the count,
    // so it ends as NotChecked just like the flight without any.
    const auto found = aircraft_finding(f.events, f.triggers, false);
    EXPECT_EQ(found.outcome, IntegrityOutcome::NotChecked) << found.text.en;
    EXPECT_TRUE(says(found.text.en, "only 0 triggers carry an aircraft position"));
  }
}

TEST(IntegrityChecks, TimeStampFindings) {
  ppk::TimeFit fit;
  fit.stamps_fit = false;
  fit.offset_s = 1.0;
  auto f = time_finding(IntegrityCheck::BaseTime, "BASE.obs", fit);
  EXPECT_EQ(f.outcome, IntegrityOutcome::Refused);
  EXPECT_TRUE(says(f.text.en,
                   "the base file's time stamps are 1 s off the satellites (a receiver clock or "
                   "conversion error?)"))
      << f.text.en;
  // The size of the offset selects the suggested cause: 18 s is the lead of GPS time over UTC,
  // while 1 s points to a clock or conversion error. The text drops the sign, but the offset_s
  // figure keeps it.
  fit.offset_s = -18.0;
  f = time_finding(IntegrityCheck::RoverTime, "ROVER.obs", fit);
  EXPECT_EQ(f.check, IntegrityCheck::RoverTime);
  EXPECT_TRUE(says(f.text.en,
                   "the rover file's time stamps are 18 s off the satellites (UTC written as GPS "
                   "time?)"))
      << f.text.en;
  EXPECT_TRUE(says(f.text.tr, "18 sn")) << f.text.tr;
  EXPECT_EQ(*figure(f, "offset_s"), -18.0);
  fit.offset_s = 0.4;
  EXPECT_TRUE(says(time_finding(IntegrityCheck::BaseTime, "B", fit).text.en, "are 0.4 s off"));
  // The reset also brings stamps_fit back to its default, on which the Passed outcome below
  // depends.
  fit = {};
  fit.sigma_at_stamps = 1.25;
  f = time_finding(IntegrityCheck::BaseTime, "BASE.obs", fit);
  EXPECT_EQ(f.outcome, IntegrityOutcome::Passed);
  EXPECT_TRUE(says(f.text.en, "BASE.obs: the base file's time stamps fit the satellites"));
  f = time_finding(IntegrityCheck::BaseTime, "BASE.obs", std::nullopt);
  EXPECT_EQ(f.outcome, IntegrityOutcome::NotChecked);
  // A check that could not be made neither refuses the flight nor asks for attention.
  EXPECT_FALSE(refusal({f}));
  EXPECT_FALSE(needs_attention({f}));
}

// A refused flight's positions are not delivered: the map and the draft mosaic leave them out.
TEST(IntegrityChecks, RefusedFlightStaysOffTheMapAndTheMosaic) {
  MultiResult result;
  MultiJob job;
  for (const bool refused : {false, true}) {
    FlightResult fr;
    fr.name = refused ? "F2" : "F1";
    // Both flights get the same 40 solved events, so only the finding added to F2 can make the
    // results differ.
    fr.events = made_flight([](int) -> core::Vec3 { return core::Vec3::Zero(); }, 50).events;
    if (refused) {
      // Only the outcome is set; the check stays at its default, because a refusal by itself is
      // what must hold the flight back.
      IntegrityFinding f;
      f.outcome = IntegrityOutcome::Refused;
      fr.integrity.push_back(f);
    }
    result.flights.push_back(fr);
    FlightSpec spec;
    spec.name = fr.name;
    spec.photos = {"a.jpg"};
    // Results and specs are added in the same order and under the same names, so that each
    // flight's events meet its own photos.
    job.flights.push_back(spec);
  }
  const auto kml = _kml_flights(result);
  // The refused flight keeps its entry and only loses its contents, so the list still has two
  // flights and the indexes still match those of the result.
  ASSERT_EQ(kml.size(), 2u);
  EXPECT_EQ(kml[0].events.size(), 40u);
  EXPECT_TRUE(kml[1].events.empty());
  const auto preview = _preview_flights(result, job);
  ASSERT_EQ(preview.size(), 2u);
  EXPECT_EQ(preview[0].photos.size(), 1u);
  EXPECT_TRUE(preview[1].events.empty());
  EXPECT_TRUE(preview[1].photos.empty());
}

}  // namespace
}  // namespace corvane::pipeline
