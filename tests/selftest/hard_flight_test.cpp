/*
 * Checks a synthetic GPS and Galileo flight, made of rover and base observations, a truth track
 * and ephemerides, together with the two helpers that degrade its data: thinning the base and
 * shading the rover. Ranges recomputed from the truth have to agree with the observations, and
 * gaps made by a helper have to show up as loss of lock, bit 0 of lli, on the phases. Epochs are
 * one second apart and rover and base run in step, so the tests use an index as a time in seconds
 * and as a key into both lists.
 */
#include "selftest/hard_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/constants.h"
#include "ppk/atmosphere.h"
#include "ppk/engine.h"
#include "ppk/ephemeris.h"

namespace corvane::selftest {
namespace {

using core::Vec3;

// Builds the flight on the first call and hands out the same const object afterwards, so the tests
// that only read it share one build. A test that needs other options or altered epochs makes its
// own flight.
const HardFlight& default_flight() {
  static const HardFlight f = make_hard_flight();
  return f;
}

// Compares the doubles with == and no tolerance, since a repeated seed has to reproduce the same
// numbers, not close ones. Sizes are checked before elements, which keeps the inner loops from
// indexing past the end of b.
bool same_epochs(const std::vector<rinex::EpochObs>& a, const std::vector<rinex::EpochObs>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].time != b[k].time || a[k].sats.size() != b[k].sats.size() ||
        a[k].values.size() != b[k].values.size())
      return false;
    for (std::size_t i = 0; i < a[k].sats.size(); ++i)
      if (a[k].sats[i].sat != b[k].sats[i].sat) return false;
    for (std::size_t i = 0; i < a[k].values.size(); ++i) {
      const auto &x = a[k].values[i], &y = b[k].values[i];
      if (x.code != y.code || x.obs.value != y.obs.value || x.obs.lli != y.obs.lli ||
          x.obs.snr != y.obs.snr)
        return false;
    }
  }
  return true;
}

TEST(HardFlight, SameSeedSameFlightOtherSeedOtherNoise) {
  HardFlightOptions o;
  o.duration = 300.0;
  o.seed = 3;
  const auto a = make_hard_flight(o);
  const auto b = make_hard_flight(o);
  ASSERT_EQ(a.rover.size(), 301u);
  ASSERT_EQ(a.base.size(), 301u);
  EXPECT_TRUE(same_epochs(a.rover, b.rover));
  EXPECT_TRUE(same_epochs(a.base, b.base));
  ASSERT_EQ(a.truth.size(), b.truth.size());
  for (std::size_t k = 0; k < a.truth.size(); ++k) {
    EXPECT_EQ(a.truth[k].first, b.truth[k].first);
    EXPECT_EQ(a.truth[k].second, b.truth[k].second);
  }
  // Nothing but the seed changes from here on, so a difference between a and c can come only from
  // the random part.
  o.seed = 4;
  const auto c = make_hard_flight(o);
  EXPECT_FALSE(same_epochs(a.rover, c.rover));
  EXPECT_FALSE(same_epochs(a.base, c.base));
}

// Recomputes the observations' geometry independently: the satellite at transmit time with the
// Earth-rotation correction from the engine's ephemeris code, the truth antenna position, the
// troposphere at each receiver. Without noise, multipath and ionosphere the between-receiver
// double difference of phase minus that of the modelled range is a whole number of cycles, and
// that of code is zero.
TEST(HardFlight, NoiselessDoubleDifferencesMatchTheTruthToWholeCycles) {
  HardFlightOptions o;
  o.duration = 600.0;
  o.iono_zenith_m = o.iono_diff_m = 0.0;
  o.multipath_sigma = o.phase_multipath = o.code_noise = o.phase_noise = 0.0;
  const auto f = make_hard_flight(o);
  ASSERT_EQ(f.rover.size(), f.base.size());
  const double base_h = core::ecef_to_geodetic(f.base_pos).height;

  // Rover minus base for one satellite, all in metres, with phase already multiplied by its
  // wavelength. The satellite's own clock error is common to both receivers and drops out in this
  // step.
  struct Sd {
    double phase_m, code, model;
  };
  std::size_t checked = 0;
  double worst_phase = 0.0, worst_code = 0.0;
  std::set<char> systems;
  // A step of 7 takes 86 samples from 600 s of one-second epochs (0, 7, ..., 595), which spreads
  // the check over the whole flight at a seventh of the cost.
  for (std::size_t k = 0; k < f.rover.size(); k += 7) {
    const auto& rv = f.rover[k];
    const auto& bs = f.base[k];
    ASSERT_EQ(rv.time, bs.time);
    ASSERT_EQ(f.truth[k].first, rv.time);
    const Vec3 rover_pos = f.truth[k].second;
    const double rover_h = core::ecef_to_geodetic(rover_pos).height;
    for (char sys : {'G', 'E'}) {
      const rinex::ObsCode rl = "L1C", rc = "C1C";
      // The base reports Galileo's first band with attribute X and the rover with C, so looking up
      // one name in both would pair no Galileo satellite. Both names are the same carrier, hence
      // the single wavelength below.
      const rinex::ObsCode bl = sys == 'G' ? "L1C" : "L1X", bc = sys == 'G' ? "C1C" : "C1X";
      const double lam = core::wavelength(sys, 1);
      std::vector<Sd> sd;
      for (const auto& s : rv.sats) {
        if (s.sat.system() != sys) continue;
        const auto* lr = rv.find(s, rl);
        const auto* cr = rv.find(s, rc);
        const auto* lb = bs.find(s.sat, bl);
        const auto* cb = bs.find(s.sat, bc);
        if (!lr || !cr || !lb || !cb) continue;
        // Each receiver passes its own code reading, because the signals that arrive at the same
        // epoch left the satellite at slightly different moments. The troposphere is added since
        // the zeroed options leave it in the observations.
        auto model = [&](const Vec3& pos, double h, double code) {
          const auto st = ppk::transmit_state(f.nav, s.sat, rv.time, code, &pos);
          const double el = core::elevation_azimuth(pos, st->pos).first;
          return (st->pos - pos).norm() + ppk::tropo_saastamoinen(el, h);
        };
        sd.push_back({lam * (lr->value - lb->value), cr->value - cb->value,
                      model(rover_pos, rover_h, cr->value) - model(f.base_pos, base_h, cb->value)});
      }
      // Subtracting satellite 0 removes the receiver clock difference, which the satellites of one
      // system share; that is why the list is built per system. A list with fewer than two entries
      // skips the loop.
      for (std::size_t i = 1; i < sd.size(); ++i) {
        const double dd_phase = (sd[i].phase_m - sd[0].phase_m) - (sd[i].model - sd[0].model);
        const double dd_code = (sd[i].code - sd[0].code) - (sd[i].model - sd[0].model);
        // Takes out the unknown whole cycles. With lam = 0.19 m and dd_phase = 0.9503 m the ratio
        // is 5.0016, the nearest integer 5, and the remainder 0.0003 m. The remainder can't exceed
        // half a wavelength, so the tight limit below is what gives this check its force.
        worst_phase = std::max(worst_phase, std::abs(dd_phase - lam * std::round(dd_phase / lam)));
        worst_code = std::max(worst_code, std::abs(dd_code));
        ++checked;
        systems.insert(sys);
      }
    }
  }
  // Guards against a pass with nothing compared, since both worst values start at zero and would
  // satisfy their limits.
  EXPECT_GT(checked, 500u);
  EXPECT_EQ(systems.size(), 2u);
  EXPECT_LT(worst_phase, 1e-3);
  EXPECT_LT(worst_code, 1e-3);
}

// Rebuilds the epoch through begin_sat and add, so the satellite list and the shared value list
// stay in step. begin_sat has to come before the add calls of its satellite. If drop isn't in the
// epoch, the result holds all its satellites.
rinex::EpochObs without(const rinex::EpochObs& e, rinex::SatId drop) {
  rinex::EpochObs out;
  out.time = e.time;
  for (const auto& s : e.sats) {
    if (s.sat == drop) continue;
    out.begin_sat(s.sat);
    for (const auto& co : e.obs(s)) out.add(co.code, co.obs);
  }
  return out;
}

TEST(HardFlight, ThinnedBaseFlagsPhasesLostBetweenKeptEpochs) {
  HardFlightOptions o;
  o.duration = 300.0;
  auto base = make_hard_flight(o).base;
  // Three satellites seen all the time: one vanishes for a second between the kept epochs at 30 s
  // and 60 s, one loses lock on L1 in between, one is untouched.
  std::vector<rinex::SatId> steady;
  // The end iterator is exclusive, so begin + 61 covers seconds 30 to 60 with both kept epochs
  // included.
  for (const auto& s : base[30].sats)
    if (s.sat.system() == 'G' && std::all_of(base.begin() + 30, base.begin() + 61,
                                             [&](const auto& e) { return e.find_sat(s.sat); }))
      steady.push_back(s.sat);
  ASSERT_GE(steady.size(), 3u);
  const rinex::SatId gone = steady[0], slipped = steady[1], clean = steady[2];
  base[45] = without(base[45], gone);
  // Second 50 is itself dropped by the thinning, so this flag can reach the result only if it is
  // carried forward to 60 s.
  for (auto& co : base[50].obs(*base[50].find_sat(slipped)))
    if (co.code == rinex::ObsCode("L1C")) co.obs.lli = 1;

  const auto thin = thin_base(base, 30.0);
  // Kept are 0, 30, ..., 300 s: 300 / 30 + 1 = 11 epochs.
  ASSERT_EQ(thin.size(), 11u);
  for (std::size_t i = 0; i < thin.size(); ++i) EXPECT_EQ(thin[i].time, base[30 * i].time);
  const auto& kept = thin[2];  // 60 s
  for (const auto& s : kept.sats)
    for (const auto& co : kept.obs(s)) {
      const bool phase = co.code.type() == 'L';
      // A satellite that vanished loses lock on each of its phases, while a reported slip concerns
      // its own signal only: the other phases of slipped stay at 0, as do codes and signal
      // strengths.
      const bool flagged = (s.sat == gone && phase) || (s.sat == slipped && co.code == "L1C");
      EXPECT_EQ(co.obs.lli & 1, flagged ? 1 : 0) << s.sat.str() << " " << co.code.str();
    }
  // Neither the epoch before nor the one after the gap carries the flags.
  for (const auto* e : {&thin[1], &thin[3]})
    for (rinex::SatId sat : {gone, slipped, clean})
      for (const auto& co : e->obs(*e->find_sat(sat))) EXPECT_EQ(co.obs.lli & 1, 0);
}

TEST(HardFlight, ShadedRoverLosesEverySecondSatelliteAndFlagsItsReturn) {
  const auto& rover = default_flight().rover;
  const core::GPSTime from = rover[100].time, to = rover[130].time;
  const auto shaded = shade_satellites(rover, from, to, "G");
  ASSERT_EQ(shaded.size(), rover.size());
  std::vector<rinex::SatId> gps;
  for (const auto& s : rover[100].sats)
    if (s.sat.system() == 'G') gps.push_back(s.sat);
  // Which satellites are hidden depends on sorted order, not on the order in the epoch. Of six,
  // positions 1, 3 and 5 are hidden and 0, 2 and 4 stay.
  std::sort(gps.begin(), gps.end());
  ASSERT_GE(gps.size(), 6u);
  for (std::size_t k = 0; k < rover.size(); ++k) {
    // The span is half-open: epoch 129 is the last one shaded and 130 already has its satellites
    // back.
    const bool inside = k >= 100 && k < 130;
    for (const auto& s : rover[k].sats) {
      const auto at = std::find(gps.begin(), gps.end(), s.sat);
      const bool hidden = at != gps.end() && (at - gps.begin()) % 2 == 1;
      const auto* kept = shaded[k].find_sat(s.sat);
      // Galileo and every first GPS satellite stay; the hidden ones are gone inside the span.
      EXPECT_EQ(kept == nullptr, inside && hidden) << k << " " << s.sat.str();
      if (!kept) continue;
      // A hidden satellite's first epoch back carries loss of lock on its phases, nothing else.
      const bool first_back = hidden && k == 130;
      for (const auto& co : shaded[k].obs(*kept)) {
        const auto* orig = rover[k].find(s.sat, co.code);
        ASSERT_NE(orig, nullptr);
        EXPECT_EQ(co.obs.value, orig->value);
        // The OR adds loss of lock and keeps the other bits: 0 becomes 1 and 2 becomes 3.
        const int want = first_back && co.code.type() == 'L' ? (orig->lli | 1) : orig->lli;
        EXPECT_EQ(co.obs.lli, want) << k << " " << s.sat.str() << " " << co.code.str();
      }
    }
  }
  // An empty span changes nothing.
  const auto same = shade_satellites(rover, to, from, "G");
  // The call above passes the later time as the start, so no epoch can lie inside the span.
  for (std::size_t k = 0; k < rover.size(); ++k) EXPECT_EQ(same[k].nsats(), rover[k].nsats());
}

TEST(HardFlight, SatellitesCrossTheTenDegreeMaskDuringTheFlight) {
  const auto& f = default_flight();
  const double mask = 10.0 * core::DEG2RAD;
  int crossings = 0;
  double lowest = core::PI;
  for (const auto& [sat, records] : f.nav.kepler) {
    // The value -1 means no earlier epoch, so a satellite's first state isn't counted as a
    // crossing.
    int above_before = -1;
    for (const auto& e : f.base) {
      const auto* s = e.find_sat(sat);
      const auto st = ppk::satellite_state(f.nav, sat, e.time);
      ASSERT_TRUE(st);
      const double el = core::elevation_azimuth(f.base_pos, st->pos).first;
      // Only tracked satellites count towards the lowest elevation, while crossings are taken from
      // geometry alone, tracked or not.
      if (s) lowest = std::min(lowest, el);
      const int above = el >= mask ? 1 : 0;
      if (above_before >= 0 && above != above_before) ++crossings;
      above_before = above;
    }
  }
  EXPECT_GE(crossings, 2);
  // The receivers track below the engine's mask, down to 5 degrees.
  EXPECT_LT(lowest, 8.0 * core::DEG2RAD);
  // Leaves 0.1 degree of slack under the 5-degree tracking limit.
  EXPECT_GT(lowest, 4.9 * core::DEG2RAD);
}

TEST(HardFlight, BothConstellationsWithEachReceiversTrackingAttributes) {
  const auto& f = default_flight();
  // Gathers the codes seen at least once over the whole flight, so the comparisons below fail on
  // an extra code as well as on a missing one.
  auto codes = [](const std::vector<rinex::EpochObs>& epochs, char sys) {
    std::set<std::string> out;
    for (const auto& e : epochs)
      for (const auto& s : e.sats)
        if (s.sat.system() == sys)
          for (const auto& co : e.obs(s)) out.insert(co.code.str());
    return out;
  };
  using Set = std::set<std::string>;
  // The digit is the band and the last letter the tracking attribute. On the second GPS band the
  // rover has W and the base X, so matching the two receivers there has to go by band, not by full
  // code.
  EXPECT_EQ(codes(f.rover, 'G'),
            (Set{"C1C", "L1C", "S1C", "C2W", "L2W", "S2W", "C5Q", "L5Q", "S5Q"}));
  EXPECT_EQ(codes(f.base, 'G'),
            (Set{"C1C", "L1C", "S1C", "C2X", "L2X", "S2X", "C5X", "L5X", "S5X"}));
  EXPECT_EQ(codes(f.rover, 'E'),
            (Set{"C1C", "L1C", "S1C", "C5Q", "L5Q", "S5Q", "C7Q", "L7Q", "S7Q"}));
  EXPECT_EQ(codes(f.base, 'E'),
            (Set{"C1X", "L1X", "S1X", "C5X", "L5X", "S5X", "C7X", "L7X", "S7X"}));
  for (const auto& e : f.rover)
    for (const auto& co : e.values) {
      if (co.code.type() == 'S') {
        EXPECT_GE(co.obs.value, 30.0);
        EXPECT_LE(co.obs.value, 50.0);
      }
      EXPECT_EQ(co.obs.lli & 2, 0);  // never a half-cycle flag
    }
}

}  // namespace
}  // namespace corvane::selftest
