// Judges the kinematic engine against a known truth and prints one line of figures per case:
// the hard synthetic flight against a 1 s and a 30 s base, or a real rover/base pair of RINEX
// files around a static rover with a surveyed position.
//
//   corvane_ppk_eval [--seed N] [--baseline M] [--duration S] [--rover-interval S]
//                    [--iono-diff M] [--multipath M] [--gps-only] [--clean] [--no-slips]
//   Either form also takes --ratio R (LAMBDA ratio threshold) and --dynamic (the dynamic rule).
//   corvane_ppk_eval --rover R.obs --base B.obs --nav N.nav [--nav N2.nav ...]
//                    (--base-pos X Y Z | --base-geo LAT LON H)
//                    (--truth X Y Z | --truth-geo LAT LON H | --reference TRACK.pos)
//                    [--interval S]
//
// --reference takes another engine's track of a moving rover (lines "YYYY/MM/DD HH:MM:SS.sss
// lat lon h Q ...", GPS time, Q 1 for fixed): our fixed epochs are judged against its fixed ones,
// and every integer we fix is compared with the one its position implies.
//
// --interval longer than the base's own spacing thins the base to that rate first.
//
// --clean drops noise, multipath and ionosphere; --no-slips drops slips and signal losses.
// ECEF in metres, geodetic in degrees and metres above the ellipsoid.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "ppk/reference_track.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "selftest/hard_flight.h"

namespace {

using corvane::core::Vec3;
namespace ppk = corvane::ppk;
namespace rinex = corvane::rinex;
namespace selftest = corvane::selftest;

struct Figures {
  std::size_t epochs = 0, fixed = 0, floating = 0, fixed_over_5cm = 0, fixed_within_3sigma = 0;
  std::size_t float_within_3sigma = 0;
  std::vector<double> float_err, float_sd;  // 3-D error and 3-D standard deviation of float epochs
  double p95_h = 0.0, p95_v = 0.0, max_fixed = 0.0, mean_nsats = 0.0;
  double epochs_per_second = 0.0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double percentile95(std::vector<double> v) {
  return percentile(std::move(v), 0.95);
}

// The figures of a merged track against the truth of each of its epochs (same length). An epoch
// counts as within 3 sigma when its horizontal error is within 3 x the horizontal standard
// deviation and its vertical error within 3 x the vertical one.
Figures judge(const std::vector<ppk::SolutionEpoch>& track, const std::vector<Vec3>& truth) {
  Figures f;
  f.epochs = track.size();
  std::vector<double> eh, ev;
  double nsats = 0.0;
  for (std::size_t k = 0; k < track.size(); ++k) {
    const auto& s = track[k];
    nsats += s.nsats;
    const auto g = corvane::core::ecef_to_geodetic(truth[k]);
    const Vec3 e = corvane::core::ecef_to_enu(s.position - truth[k], g.lat, g.lon);
    const double h = std::hypot(e.x(), e.y()), v = std::abs(e.z());
    const bool within =
        h <= 3.0 * std::hypot(s.std_enu.x(), s.std_enu.y()) && v <= 3.0 * s.std_enu.z();
    if (s.status == ppk::FLOAT) {
      ++f.floating;
      f.float_within_3sigma += within;
      f.float_err.push_back(e.norm());
      f.float_sd.push_back(s.std_enu.norm());
    }
    if (s.status != ppk::FIXED) continue;
    ++f.fixed;
    eh.push_back(h);
    ev.push_back(v);
    f.max_fixed = std::max(f.max_fixed, e.norm());
    if (e.norm() > 0.05) ++f.fixed_over_5cm;
    f.fixed_within_3sigma += within;
  }
  f.p95_h = percentile95(eh);
  f.p95_v = percentile95(ev);
  f.mean_nsats = track.empty() ? 0.0 : nsats / static_cast<double>(track.size());
  return f;
}

// Forward and backward passes merged epoch by epoch, as the pipeline does, timed and judged; a
// truth of a single position stands for a static rover.
Figures run_engine(const rinex::NavData& nav, const Vec3& base_pos,
                   const std::vector<rinex::EpochObs>& rover,
                   const std::vector<rinex::EpochObs>& base, double interval,
                   const std::vector<Vec3>& truth, const ppk::EngineConfig& config) {
  const auto t0 = std::chrono::steady_clock::now();
  ppk::PPKEngine eng(nav, base_pos, config);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rover, base, interval);
  std::vector<ppk::SolutionEpoch> merged;
  for (std::size_t k = 0; k < std::min(fwd.size(), bwd.size()); ++k)
    merged.push_back(ppk::_pick_better(fwd[k], bwd[k]));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Figures f = judge(merged, truth.size() == 1 ? std::vector<Vec3>(merged.size(), truth[0]) : truth);
  f.epochs_per_second = secs > 0.0 ? static_cast<double>(rover.size()) / secs : 0.0;
  return f;
}

void print(std::string_view name, const Figures& f) {
  auto pct = [&](std::size_t n) {
    return f.epochs ? 100.0 * static_cast<double>(n) / static_cast<double>(f.epochs) : 0.0;
  };
  const double within =
      f.fixed ? 100.0 * static_cast<double>(f.fixed_within_3sigma) / static_cast<double>(f.fixed)
              : 0.0;
  std::cout << fmt::format(
      "{}: epochs {} fixed {:.1f}% float {:.1f}% fixed>5cm {} p95 H {:.3f} m V {:.3f} m "
      "within3sigma {:.1f}% float within3sigma {:.1f}% max fixed {:.3f} m nsats {:.1f} engine "
      "{:.0f} epochs/s; float error p50 {:.3f} p95 {:.3f} m, sd p50 {:.3f} m\n",
      name, f.epochs, pct(f.fixed), pct(f.floating), f.fixed_over_5cm, f.p95_h, f.p95_v, within,
      f.floating
          ? 100.0 * static_cast<double>(f.float_within_3sigma) / static_cast<double>(f.floating)
          : 0.0,
      f.max_fixed, f.mean_nsats, f.epochs_per_second, percentile(f.float_err, 0.5),
      percentile(f.float_err, 0.95), percentile(f.float_sd, 0.5));
}

// Our merged track against a reference track; `wrong_integers` counts fixed epochs of either pass
// with at least one integer unlike the reference position's.
void judge_reference(std::string_view name, const std::vector<ppk::SolutionEpoch>& track,
                     const ppk::ReferenceTrack& ref, std::size_t wrong_epochs,
                     std::size_t audited_epochs, double secs) {
  std::size_t fixed = 0, floating = 0, judged = 0, over5 = 0, over10 = 0, float_judged = 0,
              float_within = 0;
  std::vector<double> eh, ev;
  double worst = 0.0;
  for (const auto& s : track) {
    if (s.status == ppk::FIXED) ++fixed;
    if (s.status == ppk::FLOAT) ++floating;
    const auto it = ref.find(ppk::reference_key(s.time));
    if (it == ref.end() || !it->second.fixed) continue;
    const auto g = corvane::core::ecef_to_geodetic(it->second.position);
    const Vec3 e = corvane::core::ecef_to_enu(s.position - it->second.position, g.lat, g.lon);
    const double h = std::hypot(e.x(), e.y()), v = std::abs(e.z());
    if (s.status == ppk::FLOAT) {
      ++float_judged;
      if (h <= 3.0 * std::hypot(s.std_enu.x(), s.std_enu.y()) && v <= 3.0 * s.std_enu.z())
        ++float_within;
    }
    if (s.status != ppk::FIXED) continue;
    ++judged;
    eh.push_back(h);
    ev.push_back(v);
    worst = std::max(worst, e.norm());
    if (e.norm() > 0.05) ++over5;
    if (e.norm() > 0.10) ++over10;
  }
  const double n = track.empty() ? 1.0 : static_cast<double>(track.size());
  std::cout << fmt::format(
      "{}: epochs {} fixed {:.1f}% float {:.1f}% | vs reference fixed ({} judged): >5cm {} >10cm "
      "{} p95 H {:.3f} V {:.3f} max {:.3f} m | wrong-integer epochs {} of {} audited | float "
      "within 3 sigma {}/{} | {:.0f} epochs/s\n",
      name, track.size(), 100.0 * static_cast<double>(fixed) / n,
      100.0 * static_cast<double>(floating) / n, judged, over5, over10, percentile95(eh),
      percentile95(ev), worst, wrong_epochs, audited_epochs, float_within, float_judged,
      secs > 0 ? static_cast<double>(track.size()) / secs : 0.0);
}

// Median spacing of the epochs (s), 1 when there are fewer than two.
double median_interval(const std::vector<rinex::EpochObs>& obs) {
  std::vector<double> d;
  for (std::size_t k = 1; k < obs.size(); ++k) d.push_back(obs[k].time - obs[k - 1].time);
  if (d.empty()) return 1.0;
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
  return d[d.size() / 2];
}

struct Args {
  std::vector<std::string> v;
  std::size_t i = 1;
  bool more() const { return i < v.size(); }
  double number() {
    if (i >= v.size()) throw std::runtime_error("a number is missing after " + v[i - 1]);
    const std::string& s = v[i++];
    char* end = nullptr;
    const double x = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') throw std::runtime_error("not a number: " + s);
    return x;
  }
  std::string text() {
    if (i >= v.size()) throw std::runtime_error("a value is missing after " + v[i - 1]);
    return v[i++];
  }
  Vec3 xyz() {
    const double a = number(), b = number(), c = number();
    return Vec3(a, b, c);
  }
  Vec3 geo() {
    const double lat = number(), lon = number(), h = number();
    return corvane::core::geodetic_to_ecef(lat * corvane::core::DEG2RAD,
                                           lon * corvane::core::DEG2RAD, h);
  }
};

int run(Args a) {
  selftest::HardFlightOptions o;
  std::string rover, base;
  std::vector<std::string> navs;
  std::optional<Vec3> base_pos, truth;
  std::string reference;
  double interval = 0.0;
  ppk::EngineConfig config;
  while (a.more()) {
    const std::string opt = a.text();
    if (opt == "--seed")
      o.seed = static_cast<unsigned>(a.number());
    else if (opt == "--baseline")
      o.baseline_m = a.number();
    else if (opt == "--duration")
      o.duration = a.number();
    else if (opt == "--rover-interval")
      o.rover_interval = a.number();
    else if (opt == "--iono-diff")
      o.iono_diff_m = a.number();
    else if (opt == "--multipath")
      o.multipath_sigma = a.number();
    else if (opt == "--clean") {
      o.iono_zenith_m = o.iono_diff_m = o.multipath_sigma = o.phase_multipath = 0.0;
      o.code_noise = o.phase_noise = 0.0;
    } else if (opt == "--no-slips") {
      o.cycle_slips = 0;
      o.dropouts = false;
    } else if (opt == "--gps-only")
      o.galileo = false;
    else if (opt == "--rover")
      rover = a.text();
    else if (opt == "--base")
      base = a.text();
    else if (opt == "--nav")
      navs.push_back(a.text());
    else if (opt == "--base-pos")
      base_pos = a.xyz();
    else if (opt == "--base-geo")
      base_pos = a.geo();
    else if (opt == "--truth")
      truth = a.xyz();
    else if (opt == "--truth-geo")
      truth = a.geo();
    else if (opt == "--reference")
      reference = a.text();
    else if (opt == "--interval")
      interval = a.number();
    else if (opt == "--ratio")
      config.ratio_threshold = a.number();
    else if (opt == "--dynamic")
      config.ratio_dynamic = true;
    else
      throw std::runtime_error("unknown option " + opt);
  }

  if (rover.empty() && base.empty()) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto flight = selftest::make_hard_flight(o);
    const double gen = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << fmt::format(
        "hard flight: seed {} baseline {:.0f} m, {} rover and {} base epochs generated in {:.2f} "
        "s\n",
        o.seed, o.baseline_m, flight.rover.size(), flight.base.size(), gen);
    std::vector<Vec3> truth_track;
    for (const auto& [t, p] : flight.truth) truth_track.push_back(p);
    for (double iv : {1.0, 30.0}) {
      const auto b = selftest::thin_base(flight.base, iv);
      print(fmt::format("hard flight, {:.0f} s base", iv),
            run_engine(flight.nav, flight.base_pos, flight.rover, b, iv, truth_track, config));
    }
    return 0;
  }

  if (rover.empty() || base.empty() || navs.empty() || !base_pos || (!truth && reference.empty()))
    throw std::runtime_error(
        "real data needs --rover, --base, --nav, --base-pos or --base-geo, and --truth, "
        "--truth-geo or --reference");
  rinex::NavData nav;
  for (const auto& n : navs) nav.merge(rinex::read_nav(n));
  const auto r = rinex::read_all_epochs(rover);
  auto b = rinex::read_all_epochs(base);
  // A longer interval than the base's own thins it as a receiver logging at that rate would.
  const double logged = median_interval(b);
  if (interval <= 0.0) interval = logged;
  if (interval > logged + 1e-6) b = selftest::thin_base(b, interval);
  if (!reference.empty()) {
    const auto ref = ppk::read_reference_track(reference);
    std::size_t wrong = 0, audited = 0;
    ppk::PPKEngine eng(nav, *base_pos, config);
    eng.fix_audit = [&](const corvane::core::GPSTime& t,
                        std::span<const ppk::FixedPairAudit> pairs) {
      const auto it = ref.find(ppk::reference_key(t));
      if (it == ref.end() || !it->second.fixed) return;
      ++audited;
      for (const auto& f : pairs) {
        const double implied = ppk::implied_integer(f, it->second.position);
        if (implied != f.integer) {
          ++wrong;
          if (std::getenv("CORVANE_EVAL_VERBOSE"))
            std::cerr << fmt::format("wrong integer {:.1f} {} {}-{} band {} implied {} ours {}\n",
                                     t.total_seconds(), t.tow(), f.sat.view(), f.ref.view(), f.band,
                                     implied, f.integer);
          break;
        }
      }
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto [fwd, bwd] = eng._run_forward_backward_sequential(r, b, interval);
    std::vector<ppk::SolutionEpoch> merged;
    for (std::size_t k = 0; k < std::min(fwd.size(), bwd.size()); ++k)
      merged.push_back(ppk::_pick_better(fwd[k], bwd[k]));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto share = [](const std::vector<ppk::SolutionEpoch>& v) {
      std::size_t n = 0;
      for (const auto& s : v) n += s.status == ppk::FIXED;
      return v.empty() ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(v.size());
    };
    std::cout << fmt::format("forward {:.1f}% fixed, backward {:.1f}% fixed\n", share(fwd),
                             share(bwd));
    judge_reference(fmt::format("{} ({:.0f} s base)",
                                std::filesystem::path(rover).filename().string(), interval),
                    merged, ref, wrong, audited, secs);
    return 0;
  }
  const Figures f = run_engine(nav, *base_pos, r, b, interval, {*truth}, config);
  print(
      fmt::format("{} ({:.0f} s base, {:.3f} km)", std::filesystem::path(rover).filename().string(),
                  interval, (*truth - *base_pos).norm() / 1000.0),
      f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(Args{std::vector<std::string>(argv, argv + argc)});
  } catch (const std::exception& e) {
    std::cerr << "corvane_ppk_eval: " << e.what() << "\n";
    return 2;
  }
}
