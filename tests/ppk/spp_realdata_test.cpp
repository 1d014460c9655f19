// Satellite states and single point positioning on the static base recording, against its
// surveyed position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/ephemeris.h"
#include "ppk/spp.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

using core::GPSTime;
using core::Vec3;

Vec3 surveyed_base(const std::filesystem::path& dir) {
  std::ifstream in(dir / "base_position.txt");
  double lat = 0, lon = 0, h = 0;
  in >> lat >> lon >> h;
  return core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
}

struct Errors {
  int epochs = 0;
  int valid = 0;
  Vec3 mean_pos = Vec3::Zero();
  std::vector<double> err;  // 3D per valid epoch
  std::vector<double> sd;   // the solution's own 3-D sigma per valid epoch
  double mean_err() const {
    return err.empty() ? 1e9 : std::accumulate(err.begin(), err.end(), 0.0) / err.size();
  }
  double p95() const {
    std::vector<double> e = err;
    std::sort(e.begin(), e.end());
    return e.empty() ? 1e9 : e[static_cast<std::size_t>(std::ceil(0.95 * e.size())) - 1];
  }
};

Errors run_spp(const std::filesystem::path& dir, const rinex::NavData& nav, const Vec3& truth,
               std::string_view systems) {
  rinex::ObsReader reader(dir / "base.obs");
  rinex::EpochObs ep;
  Errors r;
  std::optional<Vec3> prior;
  while (reader.next(ep)) {
    ++r.epochs;
    const SppSolution sol = solve_spp(ep, nav, prior, 10.0 * core::DEG2RAD, systems);
    if (!sol.valid) continue;
    ++r.valid;
    r.mean_pos += sol.position;
    r.err.push_back((sol.position - truth).norm());
    r.sd.push_back(sol.std_enu.norm());
  }
  if (r.valid) r.mean_pos /= r.valid;
  return r;
}

struct BaseRecording {
  explicit BaseRecording(const std::filesystem::path& data)
      : dir_(data / "static_short_baseline"),
        nav_(rinex::read_nav(dir_ / "base.nav")),
        truth_(surveyed_base(dir_)) {}
  std::filesystem::path dir_;
  rinex::NavData nav_;
  Vec3 truth_;
};

TEST(BaseRecording, AllConstellationsTogether) {
  CORVANE_REQUIRE_REALDATA(data);
  const BaseRecording b(data);
  const auto& dir_ = b.dir_;
  const auto& nav_ = b.nav_;
  const auto& truth_ = b.truth_;
  const Errors r = run_spp(dir_, nav_, truth_, "GREC");
  EXPECT_EQ(r.epochs, 301);
  EXPECT_EQ(r.valid, r.epochs);
  // Measured 3.2 m (E 0.2, N 2.8, U -1.5): the ionosphere the broadcast single-frequency model
  // leaves at solar maximum (June 2024, late afternoon local time). Held at the surveyed position,
  // each satellite's residual follows its dual-frequency slant delay minus the model's: satellites
  // low in the south carry 2-4 m more than modelled, those in the north 1-3 m less, which pulls
  // the position north and down. The iono-free combination of the same codes takes the northward
  // part away (GPS N 0.0, Galileo N -0.6); single-frequency positions keep it.
  EXPECT_LT((r.mean_pos - truth_).norm(), 3.5);
  EXPECT_LT(r.p95(), 10.0);
  const core::Geodetic g = core::ecef_to_geodetic(truth_);
  const Vec3 enu = core::ecef_to_enu(r.mean_pos - truth_, g.lat, g.lon);
  std::printf("GREC: %d/%d valid, mean position off by %.2f m (E %.2f N %.2f U %.2f), p95 %.2f m\n",
              r.valid, r.epochs, (r.mean_pos - truth_).norm(), enu.x(), enu.y(), enu.z(), r.p95());
}

// Each constellation alone: an orbit, clock or time-scale fault of one system shows up here.
TEST(BaseRecording, EachConstellationAlone) {
  CORVANE_REQUIRE_REALDATA(data);
  const BaseRecording b(data);
  const auto& dir_ = b.dir_;
  const auto& nav_ = b.nav_;
  const auto& truth_ = b.truth_;
  for (const char* sys : {"G", "R", "E", "C"}) {
    const Errors r = run_spp(dir_, nav_, truth_, sys);
    EXPECT_GT(r.valid, r.epochs * 9 / 10) << sys;
    EXPECT_LT(r.mean_err(), 10.0) << sys;
    const core::Geodetic g = core::ecef_to_geodetic(truth_);
    const Vec3 enu = core::ecef_to_enu(r.mean_pos - truth_, g.lat, g.lon);
    std::printf("%s: %d/%d valid, mean 3D error %.2f m, mean offset E %.2f N %.2f U %.2f m\n", sys,
                r.valid, r.epochs, r.mean_err(), enu.x(), enu.y(), enu.z());
  }
}

// The single-point sigmas are honest: the true error lies within 3 sigma in (nearly) every epoch,
// for each constellation and all together, and the sigmas are not so wide as to say nothing.
TEST(BaseRecording, SinglePointSigmasCoverTheTrueError) {
  CORVANE_REQUIRE_REALDATA(data);
  const BaseRecording b(data);
  for (const char* sys : {"GREC", "G", "R", "E", "C"}) {
    const Errors r = run_spp(b.dir_, b.nav_, b.truth_, sys);
    ASSERT_FALSE(r.err.empty()) << sys;
    std::size_t within = 0;
    std::vector<double> ratio;
    for (std::size_t k = 0; k < r.err.size(); ++k) {
      within += r.err[k] <= 3.0 * r.sd[k];
      ratio.push_back(r.err[k] / r.sd[k]);
    }
    std::sort(ratio.begin(), ratio.end());
    const double share = static_cast<double>(within) / static_cast<double>(r.err.size());
    const double median_sd = [&] {
      std::vector<double> v = r.sd;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    }();
    std::printf("%s: %.1f%% within 3 sigma, median error/sigma %.2f, median 3-D sigma %.2f m\n",
                sys, 100.0 * share, ratio[ratio.size() / 2], median_sd);
    EXPECT_GE(share, 0.95) << sys;
    EXPECT_GT(ratio[ratio.size() / 2], 0.1) << sys;  // not uselessly wide
  }
}

// Where the selected record of a satellite changes, its position must go on smoothly: the state
// one second after the change agrees with a quadratic extrapolation of the three seconds before.
TEST(BaseRecording, PositionsContinuousAcrossRecordChanges) {
  CORVANE_REQUIRE_REALDATA(data);
  const BaseRecording b(data);
  const auto& nav_ = b.nav_;
  const GPSTime t0(2320, 116400.0 - 2 * 3600.0);  // two hours around the recording
  const int span = 4 * 3600 + 300;
  std::vector<rinex::SatId> sats;
  for (const auto& [sat, list] : nav_.kepler) sats.push_back(sat);
  for (const auto& [sat, list] : nav_.glonass) sats.push_back(sat);
  int changes = 0;
  double worst = 0.0;
  for (rinex::SatId sat : sats) {
    const bool glo = sat.system() == 'R' || sat.system() == 'S';
    // Records flagged out of service (E18 here) are left out: their orbits are not maintained.
    auto selected = [&](const GPSTime& t) -> const void* {
      if (glo) return nav_.select_glonass(sat, t);
      const rinex::KeplerEphemeris* e = nav_.select_kepler(sat, t);
      return e && e->healthy() ? e : nullptr;
    };
    const void* prev = selected(t0);
    for (int s = 1; s < span; ++s) {
      const GPSTime t = t0.add_seconds(s);
      const void* cur = selected(t);
      if (cur != prev && cur && prev) {
        ++changes;
        Vec3 p[4];
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
          const auto st = satellite_state(nav_, sat, t.add_seconds(i - 3));
          ok = ok && st.has_value();
          if (st) p[i] = st->pos;
        }
        ASSERT_TRUE(ok) << sat.str();
        const Vec3 predicted = 3.0 * p[2] - 3.0 * p[1] + p[0];
        const double jump = (p[3] - predicted).norm();
        worst = std::max(worst, jump);
        // GLONASS records carry positions in steps of 2^-11 km (0.49 m) and velocities in steps of
        // 2^-20 km/s, 0.86 m per axis over the 15 minutes each record is integrated, so two healthy
        // records meet within a couple of metres only (0.4-1.8 m here).
        EXPECT_LT(jump, glo ? 2.0 : 1.0) << sat.str() << " at " << t.to_string();
      }
      prev = cur;
    }
  }
  EXPECT_GT(changes, 10);
  std::printf("%d record changes, largest jump %.3f m\n", changes, worst);
}

}  // namespace
}  // namespace corvane::ppk
