// Judges the kinematic engine against a known truth and prints one line of figures per case:
// the hard synthetic flight against a 1 s and a 30 s base, or a real rover/base pair of RINEX
// files around a static rover with a surveyed position or a moving one with another engine's
// track.
//
//   corvane_ppk_eval [--seed N] [--baseline M] [--duration S] [--rover-interval S]
//                    [--iono-diff M] [--multipath M] [--gps-only] [--clean] [--no-slips]
//   corvane_ppk_eval --rover R.obs --base B.obs --nav N.nav [--nav N2.nav ...]
//                    (--base-pos X Y Z | --base-geo LAT LON H)
//                    (--truth X Y Z | --truth-geo LAT LON H | --reference TRACK.pos)
//                    [--interval S] [--span FROM TO]
//   Either form also takes:
//     --ratio R          LAMBDA ratio threshold (default the product's rule: 3.0, or 1.5 with
//                        --dynamic, the rule that raises it after marginal ratios)
//     --systems LETTERS  constellations used, e.g. G (default the engine's)
//     --set NAME=VALUE   any engine setting by its name (e.g. iono_baseline=5000)
//     --bands N          bands used per system, the first N of its preference list (default 3)
//     --drop-half-sats T0 D   every second satellite of the rover missing for D seconds from
//                        T0 seconds after its first epoch, as under trees
//     --antex FILE       antenna calibrations from FILE for the antenna types the two headers
//                        declare (real data only)
//     --antex-bundled    the same from the program's own table, as the product uses by default
//     --rover-antenna T, --base-antenna T   antenna type T, written as a header writes it
//                        (model in 16 columns, then the radome), instead of the header's: to
//                        try which calibration fits a station whose header may be wrong
//
// --reference takes another engine's track of a moving rover (lines "YYYY/MM/DD HH:MM:SS.sss
// lat lon h Q ...", GPS time, Q 1 for fixed): our epochs are judged against its fixed ones, and
// every integer we fix is compared with the one its position implies.
//
// --interval longer than the base's own spacing thins the base to that rate first. --span keeps
// only the rover epochs FROM to TO seconds after its first one (a cut of a long recording).
//
// --clean drops noise, multipath and ionosphere; --no-slips drops slips and signal losses.
// ECEF in metres, geodetic in degrees and metres above the ellipsoid.
//
// Figures: fixed share of all epochs and of those the base brackets (first to last base epoch);
// the forward pass's first fix (s after the first epoch); of the judged fixed epochs those more
// than 5 and 10 cm off (3-D), p95 of horizontal and vertical error, the median signed up error
// ("up p50"), the worst error and the largest 3-D sigma called fixed; of the judged float epochs
// the share within 3 sigma
// (horizontal error within 3 x horizontal sigma and vertical within 3 x vertical), median and p95
// of the 3-D error and median 3-D sigma.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "ppk/reference_track.h"
#include "rinex/antex.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "selftest/hard_flight.h"

namespace {

using corvane::core::GPSTime;
using corvane::core::Vec3;
namespace ppk = corvane::ppk;
namespace rinex = corvane::rinex;
namespace selftest = corvane::selftest;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double share(std::size_t n, std::size_t of) {
  return of ? 100.0 * static_cast<double>(n) / static_cast<double>(of) : 0.0;
}

struct Figures {
  std::size_t epochs = 0, fixed = 0, floating = 0, bracketed = 0, fixed_bracketed = 0;
  std::size_t fixed_judged = 0, over_5cm = 0, over_10cm = 0;
  std::size_t float_judged = 0, float_within = 0;
  std::vector<double> eh, ev, eu, float_err, float_sd;  // eu: signed up error of fixes
  double max_fixed = 0.0, max_fixed_sd = 0.0, mean_nsats = 0.0;
  std::optional<double> first_forward_fix;  // s after the first epoch
  double forward_share = 0.0, backward_share = 0.0;
  std::size_t wrong_integer_epochs = 0, audited_epochs = 0;
  double epochs_per_second = 0.0;
};

// The figures of a merged track against the truth of its epochs (absent: not judged); `base`
// gives the bracketed span.
Figures judge(const std::vector<ppk::SolutionEpoch>& track,
              const std::vector<std::optional<Vec3>>& truth,
              const std::vector<rinex::EpochObs>& base) {
  Figures f;
  f.epochs = track.size();
  double nsats = 0.0;
  for (std::size_t k = 0; k < track.size(); ++k) {
    const auto& s = track[k];
    nsats += s.nsats;
    const bool fixed = s.status == ppk::FIXED;
    f.fixed += fixed;
    f.floating += s.status == ppk::FLOAT;
    if (!base.empty() && s.time - base.front().time >= -0.05 && s.time - base.back().time <= 0.05) {
      ++f.bracketed;
      f.fixed_bracketed += fixed;
    }
    if (fixed) f.max_fixed_sd = std::max(f.max_fixed_sd, s.std_enu.norm());
    if (!truth[k]) continue;
    const auto g = corvane::core::ecef_to_geodetic(*truth[k]);
    const Vec3 e = corvane::core::ecef_to_enu(s.position - *truth[k], g.lat, g.lon);
    const double h = std::hypot(e.x(), e.y()), v = std::abs(e.z());
    if (s.status == ppk::FLOAT) {
      ++f.float_judged;
      f.float_within +=
          h <= 3.0 * std::hypot(s.std_enu.x(), s.std_enu.y()) && v <= 3.0 * s.std_enu.z();
      f.float_err.push_back(e.norm());
      f.float_sd.push_back(s.std_enu.norm());
    }
    if (!fixed) continue;
    ++f.fixed_judged;
    f.eh.push_back(h);
    f.ev.push_back(v);
    f.eu.push_back(e.z());
    f.max_fixed = std::max(f.max_fixed, e.norm());
    f.over_5cm += e.norm() > 0.05;
    f.over_10cm += e.norm() > 0.10;
  }
  f.mean_nsats = track.empty() ? 0.0 : nsats / static_cast<double>(track.size());
  return f;
}

void print(std::string_view name, const Figures& f) {
  std::cout << fmt::format(
      "{}: epochs {} fixed {:.1f}% (of the {} the base brackets {:.1f}%) float {:.1f}% | first "
      "forward fix {} | forward {:.1f}% backward {:.1f}% fixed | fixed judged {}: >5cm {} >10cm {} "
      "p95 H {:.3f} V {:.3f} up p50 {:+.3f} max {:.3f} m, largest fixed sd {:.3f} m | float judged "
      "{}: within "
      "3 sigma {:.1f}%, error p50 {:.3f} p95 {:.3f} m, sd p50 {:.3f} m | wrong-integer epochs {} "
      "of {} audited | nsats {:.1f} | {:.0f} epochs/s\n",
      name, f.epochs, share(f.fixed, f.epochs), f.bracketed, share(f.fixed_bracketed, f.bracketed),
      share(f.floating, f.epochs),
      f.first_forward_fix ? fmt::format("{:.0f} s", *f.first_forward_fix) : std::string("never"),
      f.forward_share, f.backward_share, f.fixed_judged, f.over_5cm, f.over_10cm,
      percentile(f.eh, 0.95), percentile(f.ev, 0.95), percentile(f.eu, 0.5), f.max_fixed,
      f.max_fixed_sd, f.float_judged, share(f.float_within, f.float_judged),
      percentile(f.float_err, 0.5), percentile(f.float_err, 0.95), percentile(f.float_sd, 0.5),
      f.wrong_integer_epochs, f.audited_epochs, f.mean_nsats, f.epochs_per_second);
}

// Forward and backward passes merged as the pipeline merges them, timed and judged. `truth_at`
// gives the truth of an epoch (absent: not judged); with a reference track every fixed integer
// is audited against the position it implies.
// Antenna calibrations and the two antenna types (no table: no correction).
struct Antennas {
  const rinex::AntexTable* table = nullptr;
  std::string rover, base;
};

template <class TruthAt>
Figures run_engine(const rinex::NavData& nav, const Vec3& base_pos,
                   const std::vector<rinex::EpochObs>& rover,
                   const std::vector<rinex::EpochObs>& base, double interval,
                   const ppk::EngineConfig& config, const TruthAt& truth_at,
                   const ppk::ReferenceTrack* reference, const Antennas& antennas = {}) {
  std::size_t wrong = 0, audited = 0;
  ppk::PPKEngine eng(nav, base_pos, config, std::nullopt, antennas.table, antennas.rover,
                     antennas.base);
  if (reference)
    eng.fix_audit = [&](const GPSTime& t, std::span<const ppk::FixedPairAudit> pairs) {
      const auto it = reference->find(ppk::reference_key(t));
      if (it == reference->end() || !it->second.fixed) return;
      ++audited;
      for (const auto& p : pairs) {
        const double implied = ppk::implied_integer(p, it->second.position);
        if (implied == p.integer) continue;
        ++wrong;
        if (std::getenv("CORVANE_EVAL_VERBOSE"))
          std::cerr << fmt::format("wrong integer {:.1f} {} {}-{} band {} implied {} ours {}\n",
                                   t.total_seconds(), t.tow(), p.sat.view(), p.ref.view(), p.band,
                                   implied, p.integer);
        break;
      }
    };
  const auto t0 = std::chrono::steady_clock::now();
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rover, base, interval);
  const auto merged = ppk::_merge_passes(fwd, bwd, base_pos);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<std::optional<Vec3>> truth;
  truth.reserve(merged.size());
  for (const auto& s : merged) truth.push_back(truth_at(s.time));
  Figures f = judge(merged, truth, base);
  auto fixed_share = [](const std::vector<ppk::SolutionEpoch>& v) {
    std::size_t n = 0;
    for (const auto& s : v) n += s.status == ppk::FIXED;
    return share(n, v.size());
  };
  f.forward_share = fixed_share(fwd);
  f.backward_share = fixed_share(bwd);
  for (const auto& s : fwd)
    if (s.status == ppk::FIXED) {
      f.first_forward_fix = s.time - rover.front().time;
      break;
    }
  f.wrong_integer_epochs = wrong;
  f.audited_epochs = audited;
  f.epochs_per_second = secs > 0.0 ? static_cast<double>(rover.size()) / secs : 0.0;
  if (std::getenv("CORVANE_EVAL_DUMP"))
    for (std::size_t k = 0; k < merged.size(); ++k) {
      const auto err = [&](const Vec3& p) {
        return truth[k] ? fmt::format("{:.3f}", (p - *truth[k]).norm()) : std::string("-");
      };
      const auto line = [&](const ppk::SolutionEpoch& s) {
        return fmt::format("{} r{:.1f} e{} sd{:.3f} fe{} fsd{:.3f} age{:.0f}",
                           ppk::status_name(s.status), s.ratio, err(s.position), s.std_enu.norm(),
                           err(s.effective_float_position()), s.effective_float_std_enu().norm(),
                           s.since_reset.value_or(-1.0));
      };
      std::cerr << fmt::format("{:4} {:.0f} | F {} | B {} | M {}\n", k, merged[k].time.tow(),
                               line(fwd[k]), line(bwd[k]), line(merged[k]));
    }
  return f;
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

// The rover with every second satellite missing for `shade[1]` s from `shade[0]` s after its
// first epoch (nothing when `shade` is absent).
std::vector<rinex::EpochObs> shaded(std::vector<rinex::EpochObs> rover,
                                    const std::optional<std::pair<double, double>>& shade,
                                    const std::string& systems) {
  if (!shade || rover.empty()) return rover;
  const GPSTime from = rover.front().time.add_seconds(shade->first);
  return selftest::shade_satellites(rover, from, from.add_seconds(shade->second), systems);
}

int run(Args a) {
  selftest::HardFlightOptions o;
  std::string rover, base;
  std::vector<std::string> navs;
  std::optional<Vec3> base_pos, truth;
  std::string reference;
  double interval = 0.0;
  std::optional<double> ratio;
  bool dynamic = false;
  std::optional<std::string> systems;
  std::optional<int> bands;
  std::optional<std::pair<double, double>> shade, span;
  std::optional<std::string> antex_file, rover_antenna, base_antenna;
  bool antex_bundled = false;
  std::vector<std::pair<std::string, std::string>> sets;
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
      ratio = a.number();
    else if (opt == "--dynamic")
      dynamic = true;
    else if (opt == "--systems")
      systems = a.text();
    else if (opt == "--bands")
      bands = static_cast<int>(a.number());
    else if (opt == "--drop-half-sats") {
      const double t0 = a.number(), d = a.number();
      shade = std::make_pair(t0, d);
    } else if (opt == "--antex")
      antex_file = a.text();
    else if (opt == "--antex-bundled")
      antex_bundled = true;
    else if (opt == "--rover-antenna")
      rover_antenna = a.text();
    else if (opt == "--base-antenna")
      base_antenna = a.text();
    else if (opt == "--set") {
      const std::string kv = a.text();
      const auto eq = kv.find('=');
      if (eq == std::string::npos) throw std::runtime_error("--set needs NAME=VALUE");
      sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (opt == "--span") {
      const double from = a.number(), to = a.number();
      span = std::make_pair(from, to);
    } else
      throw std::runtime_error("unknown option " + opt);
  }
  // The product's ratio rule unless the threshold is given.
  ppk::EngineConfig config;
  ppk::apply_ratio_rule(config, dynamic);
  if (ratio) config.ratio_threshold = *ratio;
  if (systems) config.systems = *systems;
  for (const auto& [name, value] : sets) {
    bool known = false;
    ppk::for_each_engine_field(config, [&](std::string_view field, auto& member, bool) {
      if (field != name) return;
      known = true;
      using T = std::decay_t<decltype(member)>;
      if constexpr (std::is_same_v<T, std::string>)
        member = value;
      else if constexpr (std::is_same_v<T, bool>)
        member = value == "1" || value == "true";
      else
        member = static_cast<T>(std::stod(value));
    });
    if (!known) throw std::runtime_error("--set: no engine setting " + name);
  }
  if (bands) config.nbands = *bands;
  const std::string tag =
      fmt::format("{}{}{}{}", systems ? ", systems " + *systems : std::string(),
                  bands ? fmt::format(", {} bands", *bands) : std::string(),
                  shade ? fmt::format(", half the satellites gone {:.0f}-{:.0f} s", shade->first,
                                      shade->first + shade->second)
                        : std::string(),
                  fmt::format(", ratio {:.1f}{}", config.ratio_threshold,
                              config.ratio_dynamic ? " dynamic" : ""));

  if (rover.empty() && base.empty()) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto flight = selftest::make_hard_flight(o);
    const double gen = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << fmt::format(
        "hard flight: seed {} baseline {:.0f} m, {} rover and {} base epochs generated in {:.2f} "
        "s\n",
        o.seed, o.baseline_m, flight.rover.size(), flight.base.size(), gen);
    const auto r = shaded(flight.rover, shade, config.systems);
    auto truth_at = [&](const GPSTime& t) -> std::optional<Vec3> {
      const auto it = std::lower_bound(
          flight.truth.begin(), flight.truth.end(), t,
          [](const std::pair<GPSTime, Vec3>& e, const GPSTime& x) { return e.first < x; });
      if (it == flight.truth.end() || std::abs(it->first - t) > 1e-6) return std::nullopt;
      return it->second;
    };
    for (double iv : {1.0, 30.0}) {
      const auto b = selftest::thin_base(flight.base, iv);
      print(fmt::format("hard flight, {:.0f} s base{}", iv, tag),
            run_engine(flight.nav, flight.base_pos, r, b, iv, config, truth_at, nullptr));
    }
    return 0;
  }

  if (rover.empty() || base.empty() || navs.empty() || !base_pos || (!truth && reference.empty()))
    throw std::runtime_error(
        "real data needs --rover, --base, --nav, --base-pos or --base-geo, and --truth, "
        "--truth-geo or --reference");
  rinex::NavData nav;
  for (const auto& n : navs) nav.merge(rinex::read_nav(n));
  auto r = rinex::read_all_epochs(rover);
  if (span && !r.empty()) {
    const GPSTime first = r.front().time;
    std::erase_if(r, [&](const rinex::EpochObs& e) {
      return e.time - first < span->first - 1e-6 || e.time - first > span->second + 1e-6;
    });
  }
  if (r.empty()) throw std::runtime_error("no rover epoch to solve");
  // The calibrations as the product applies them: matched by the antenna types of the headers.
  Antennas antennas;
  std::shared_ptr<const rinex::AntexTable> table;
  if (antex_file)
    table = std::make_shared<const rinex::AntexTable>(rinex::parse_antex(*antex_file));
  else if (antex_bundled && !(table = rinex::load_bundled_antex()))
    throw std::runtime_error("the program's antenna table is missing or unusable");
  if (table) {
    antennas.table = table.get();
    antennas.rover = rover_antenna.value_or(rinex::ObsReader(rover).header().antenna_type);
    antennas.base = base_antenna.value_or(rinex::ObsReader(base).header().antenna_type);
    const auto found = [&](const std::string& type) {
      return table->lookup(type) ? "calibrated" : "not in the table";
    };
    std::cout << fmt::format("antennas: rover \"{}\" {}, base \"{}\" {}\n", antennas.rover,
                             found(antennas.rover), antennas.base, found(antennas.base));
  }
  r = shaded(std::move(r), shade, config.systems);
  auto b = rinex::read_all_epochs(base);
  // A longer interval than the base's own thins it as a receiver logging at that rate would.
  const double logged = median_interval(b);
  if (interval <= 0.0) interval = logged;
  if (interval > logged + 1e-6) b = selftest::thin_base(b, interval);
  const std::string name = fmt::format(
      "{} ({:.0f} s base{}{})", std::filesystem::path(rover).filename().string(), interval,
      truth ? fmt::format(", {:.3f} km", (*truth - *base_pos).norm() / 1000.0) : std::string(),
      tag);
  if (!reference.empty()) {
    const auto ref = ppk::read_reference_track(reference);
    auto truth_at = [&](const GPSTime& t) -> std::optional<Vec3> {
      const auto it = ref.find(ppk::reference_key(t));
      if (it == ref.end() || !it->second.fixed) return std::nullopt;
      return it->second.position;
    };
    print(name, run_engine(nav, *base_pos, r, b, interval, config, truth_at, &ref, antennas));
    return 0;
  }
  print(name, run_engine(
                  nav, *base_pos, r, b, interval, config,
                  [&](const GPSTime&) { return std::optional<Vec3>(*truth); }, nullptr, antennas));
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
