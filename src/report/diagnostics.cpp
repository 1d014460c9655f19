/*
 * Turns a flight's rover observations and solved epochs into the statistics a report draws, and
 * converts the result to and from JSON. The main collect_diagnostics walks the solution epochs
 * once, looks up the rover epoch of the same time, and feeds per-satellite, per-band and per-epoch
 * accumulators. Totals take in each matched epoch, while series entries and sky samples are stored
 * only at the stride. After the walk the satellite records are summarised and moved into the
 * ordered map, and _completeness rates the recording from the rover times alone. The JSON writer
 * and reader must agree on key names and on the order inside positional arrays.
 */
#include "report/diagnostics.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "core/constants.h"
#include "ppk/ephemeris.h"
#include "ppk/spp.h"

namespace corvane::report {

namespace {

constexpr std::string_view kStatusTexts[] = {"fixed", "float", "single", "none"};

// Returns a view of the matching literal in kStatusTexts, not of the argument. A sample can
// therefore keep the result after the caller's string is gone. Unknown or empty text falls to the
// last entry, "none".
std::string_view normalised_status(std::string_view s) {
  for (std::string_view t : kStatusTexts)
    if (s == t) return t;
  return kStatusTexts[3];
}

// Rounding to whole milliseconds gives an exact integer key, so times that differ only by
// floating-point noise still match: 0.1 s and 0.1000001 s both become 100.
std::int64_t ms_key(const core::GPSTime& t) {
  return static_cast<std::int64_t>(std::llround(t.total_seconds() * 1000.0));
}

bool wanted(std::string_view systems, char sys) {
  return systems.find(sys) != std::string_view::npos;
}

// Reads the digits after the system letter, so "G05" gives 5. Text too short to hold a number, or
// not numeric, gives 0.
int prn_of(const std::string& sat) {
  return sat.size() > 1 ? std::atoi(sat.c_str() + 1) : 0;
}

// Running strength of one system's band (10 band digits per system of kSysOrder).
struct BandAcc {
  double sum = 0.0, min = 0.0, max = 0.0;
  int n = 0;
};

}  // namespace

// The out-of-range result for an unknown letter sorts it after the known systems. Callers that
// index an array with it must compare it with kSysOrder.size() first.
int _sys_index(char sys) {
  for (std::size_t i = 0; i < kSysOrder.size(); ++i)
    if (kSysOrder[i] == sys) return static_cast<int>(i);
  return static_cast<int>(kSysOrder.size());
}

std::string _sys_name(char sys) {
  for (const auto& [letter, name] : kSysNames)
    if (letter == sys) return std::string(name);
  return std::string(1, sys);
}

// The pointers refer to elements of the sats map, so they hold only while this Diagnostics lives
// and those entries are not erased.
std::vector<const SatStat*> Diagnostics::sat_list() const {
  std::vector<const SatStat*> out;
  for (const auto& [id, s] : sats)
    if (s.epochs >= 1) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(), [](const SatStat* a, const SatStat* b) {
    const int sa = _sys_index(a->system()), sb = _sys_index(b->system());
    if (sa != sb) return sa < sb;
    // Unknown letters all share one index. Without this second test their satellites would be
    // mixed by number instead of grouped by letter.
    if (a->system() != b->system()) return a->system() < b->system();
    return prn_of(a->sat) < prn_of(b->sat);
  });
  return out;
}

// Measured strengths win over digits even when a digit would give more: an "S" value of 31 with a
// digit of 8 returns 31, not 48. Digits outside 1 to 9 are ignored, and non-finite "S" values are
// skipped so they cannot reach the maximum.
double _snr_of(std::span<const rinex::CodedObs> obs) {
  double s_max = 0.0;
  int digit_max = 0;
  for (const auto& co : obs) {
    if (co.code.type() == 'S' && std::isfinite(co.obs.value)) s_max = std::max(s_max, co.obs.value);
    if (co.obs.snr >= 1 && co.obs.snr <= 9) digit_max = std::max(digit_max, co.obs.snr);
  }
  if (s_max > 0.0) return s_max;
  return 6.0 * digit_max;
}

std::vector<SolutionSample> solution_samples(std::span<const ppk::SolutionEpoch> solutions,
                                             const StatusTextFn& status_text) {
  std::vector<SolutionSample> out;
  out.reserve(solutions.size());
  for (const auto& s : solutions) {
    SolutionSample x;
    x.time = s.time;
    x.position = s.position;
    // An empty callback is allowed and marks each epoch "none", which later makes the base
    // position stand in for the receiver.
    x.status = normalised_status(status_text ? status_text(s) : std::string_view("none"));
    x.pdop = s.pdop;
    x.hdop = s.hdop;
    x.vdop = s.vdop;
    x.ratio = s.ratio;
    x.std_enu = s.std_enu;
    out.push_back(x);
  }
  return out;
}

Diagnostics collect_diagnostics(std::span<const rinex::EpochObs> rover_epochs,
                                std::span<const SolutionSample> solutions,
                                const rinex::NavData& nav, const core::Vec3& base_ecef,
                                std::string_view systems) {
  std::vector<core::GPSTime> times;
  times.reserve(rover_epochs.size());
  for (const auto& e : rover_epochs) times.push_back(e.time);
  // The lambda captures by reference, which is enough because it is called only while this call
  // runs. It hands out pointers into the caller's span, so no epoch is copied.
  return collect_diagnostics(
      times, [&](std::size_t k) { return k < rover_epochs.size() ? &rover_epochs[k] : nullptr; },
      solutions, nav, base_ecef, systems);
}

// Expects the solutions in time order, since the first and last define the time axis and the
// duration. Epochs are requested in the order the solutions match them, so increasing k also
// depends on the rover times being in order.
Diagnostics collect_diagnostics(std::span<const core::GPSTime> rover_times,
                                const RoverEpochAt& rover_epoch,
                                std::span<const SolutionSample> solutions,
                                const rinex::NavData& nav, const core::Vec3& base_ecef,
                                std::string_view systems) {
  Diagnostics d;
  // Creates an empty list for each known system before the early return, so readers find each
  // letter even when there are no solutions. In that case the completeness figures stay at their
  // defaults too.
  for (char sys : kSysOrder) d.nsat_by_sys[sys];
  if (solutions.empty()) return d;

  const double base_h = core::ecef_to_geodetic(base_ecef).height;
  const core::GPSTime t0 = solutions.front().time;
  // The factor turns a count of microseconds into seconds.
  d.start_utc_s = static_cast<double>(t0.to_utc_datetime().time_since_epoch().count()) * 1e-6;

  std::unordered_map<std::int64_t, std::size_t> by_time;
  by_time.reserve(rover_times.size() * 2);
  // emplace keeps the existing entry, so when two rover epochs share a millisecond the first one
  // is used.
  for (std::size_t i = 0; i < rover_times.size(); ++i) by_time.emplace(ms_key(rover_times[i]), i);

  // Integer division with a floor of 1. With 1200 solutions the stride is 1200 / 500 = 2 and kept
  // is (1200 + 1) / 2 = 600; with 300 solutions the stride is 1 and each epoch is kept.
  const std::size_t stride =
      std::max<std::size_t>(1, solutions.size() / static_cast<std::size_t>(kSkyMaxSamples));
  d.series_stride = static_cast<int>(stride);
  const std::size_t kept = (solutions.size() + stride - 1) / stride;
  d.t_rel.reserve(kept);
  d.nsat_total.reserve(kept);
  for (auto& [sys, v] : d.nsat_by_sys) v.reserve(kept);

  // Satellites are collected in a vector with a hash index; the ordered map is filled at the end.
  std::vector<SatStat> stats;
  // Stores positions rather than pointers, because stats may reallocate as new satellites appear.
  std::unordered_map<rinex::SatId, std::size_t> stat_index;
  std::array<std::array<BandAcc, 10>, kSysOrder.size()> bands{};
  std::array<bool, kSysOrder.size()> seen_sys{};
  std::vector<double> epoch_snr;
  double rx_height = 0.0;
  // NaN compares unequal to everything, so the first kept epoch is certain to compute its height.
  core::Vec3 height_of = core::Vec3::Constant(std::nan(""));

  for (std::size_t k = 0; k < solutions.size(); ++k) {
    const SolutionSample& sol = solutions[k];
    const double tmin = (sol.time - t0) / 60.0;
    // Normalised again because a caller may build samples by hand with any text. The stored status
    // is then one of the four known ones.
    const std::string_view status = normalised_status(sol.status);
    // A zero vector, the default position, fails the norm test and a NaN fails allFinite. Such
    // epochs use the base position for elevation, azimuth and height, so their height above the
    // base is 0.
    const bool positioned =
        status != "none" && sol.position.allFinite() && sol.position.norm() > 1.0;
    const core::Vec3& rx = positioned ? sol.position : base_ecef;
    const bool sky = k % stride == 0;

    std::array<int, kSysOrder.size()> count{};
    int total = 0;
    epoch_snr.clear();

    const auto it = by_time.find(ms_key(sol.time));
    // The pointer is used only inside this iteration, so a streaming source may reuse its buffer
    // on the next request. A solution time without a rover epoch gives null and counts zero
    // satellites.
    const rinex::EpochObs* found = it != by_time.end() ? rover_epoch(it->second) : nullptr;
    if (found) {
      const rinex::EpochObs& ep = *found;
      for (const auto& so : ep.sats) {
        const char sys = so.sat.system();
        if (!wanted(systems, sys)) continue;
        const auto obs = ep.obs(so);
        const int si = _sys_index(sys);
        // A wanted system outside kSysOrder has no slot here. It still counts in the total and
        // gets its own satellite record, so the total can exceed the sum of the per-system counts.
        if (si < static_cast<int>(kSysOrder.size())) {
          ++count[static_cast<std::size_t>(si)];
          seen_sys[static_cast<std::size_t>(si)] = true;
        }
        ++total;
        const double snr = _snr_of(obs);

        auto [pos, inserted] = stat_index.try_emplace(so.sat, stats.size());
        if (inserted) {
          stats.emplace_back();
          stats.back().sat = so.sat.str();
        }
        // This reference must not outlive the iteration, since the next new satellite can move the
        // vector's storage.
        SatStat& st = stats[pos->second];
        ++st.epochs;
        // An epoch without a strength still counts as observed but stays out of the mean, so
        // missing values do not pull it towards zero.
        if (snr > 0.0) {
          st.snr_sum += snr;
          ++st.snr_n;
          epoch_snr.push_back(snr);
        }
        bool slip = false;
        for (const auto& co : obs) {
          // Bit 0 of the RINEX loss-of-lock indicator marks a possible cycle slip. The flag is
          // gathered over all observables first, so a satellite flagged on two frequencies in one
          // epoch adds one slip, not two.
          if (co.obs.lli & 1) slip = true;
          if (co.code.type() == 'S' && co.obs.value > 0.0 && std::isfinite(co.obs.value) &&
              si < static_cast<int>(kSysOrder.size())) {
            const char b = co.code.band();
            if (b >= '0' && b <= '9') {
              BandAcc& acc = bands[static_cast<std::size_t>(si)][static_cast<std::size_t>(b - '0')];
              // The first value sets both ends of the range. Starting from the zero defaults would
              // leave the minimum stuck at 0.
              if (acc.n == 0) {
                acc.min = acc.max = co.obs.value;
              } else {
                acc.min = std::min(acc.min, co.obs.value);
                acc.max = std::max(acc.max, co.obs.value);
              }
              acc.sum += co.obs.value;
              ++acc.n;
            }
          }
        }
        if (slip) {
          ++st.slips;
          ++d.total_slips;
          d.slip_t.push_back(tmin);
        }

        if (sky && snr > 0.0) st.snr_track.push_back({tmin, snr});
        // Sky geometry needs a satellite state, so it is worked out only at kept epochs. It is the
        // last step of the loop body: each continue below drops just this sample and leaves the
        // counts, slips and strengths already recorded.
        if (sky) {
          const auto code = ppk::select_code(sys, obs);
          if (!code) continue;
          const rinex::ObsValue* pr = ep.find(so, *code);
          if (!pr || !std::isfinite(pr->value) || pr->value <= 0.0) continue;
          const auto state = ppk::transmit_state(nav, so.sat, ep.time, pr->value, &rx);
          if (!state || !state->pos.allFinite()) continue;
          const auto [el, az] = core::elevation_azimuth(rx, state->pos);
          const double el_deg = el * core::RAD2DEG;
          // Written as a negated comparison so that a NaN elevation is rejected together with
          // satellites at or below the horizon.
          if (!(el_deg > 0.0)) continue;
          // fmod keeps the sign, so -90 becomes 270 after adding 360. A tiny negative angle can
          // round to exactly 360 in that addition, and the last test maps it to 0 to keep the
          // range half-open.
          double az_deg = std::fmod(az * core::RAD2DEG, 360.0);
          if (az_deg < 0.0) az_deg += 360.0;
          if (az_deg >= 360.0) az_deg = 0.0;
          st.el_max = std::max(st.el_max, el_deg);
          st.samples.push_back(SkySample{el_deg, az_deg, snr});
        }
      }
    }

    // Everything below appends one entry per series. Each kept epoch must reach all of these
    // appends, otherwise the series would no longer line up with t_rel.
    if (!sky) continue;
    d.t_rel.push_back(tmin);
    d.nsat_total.push_back(total);
    for (std::size_t i = 0; i < kSysOrder.size(); ++i)
      d.nsat_by_sys[kSysOrder[i]].push_back(count[i]);
    // An epoch without strengths writes zeros instead of skipping, which keeps these two series as
    // long as the others.
    if (epoch_snr.empty()) {
      d.snr_mean.push_back(0.0);
      d.snr_min.push_back(0.0);
    } else {
      double sum = 0.0, mn = epoch_snr.front();
      for (double v : epoch_snr) {
        sum += v;
        mn = std::min(mn, v);
      }
      d.snr_mean.push_back(sum / static_cast<double>(epoch_snr.size()));
      d.snr_min.push_back(mn);
    }
    d.pdop.push_back(sol.pdop);
    d.hdop.push_back(sol.hdop);
    d.vdop.push_back(sol.vdop);
    d.ratio.push_back(sol.ratio);
    // Combines the east and north deviations and converts metres to centimetres: 0.03 m and 0.04 m
    // give 5 cm.
    d.sigma_h.push_back(std::hypot(sol.std_enu.x(), sol.std_enu.y()) * 100.0);
    // The geodetic conversion is repeated only when the receiver position moved.
    if (!(rx == height_of)) {
      rx_height = core::ecef_to_geodetic(rx).height;
      height_of = rx;
    }
    d.agl.push_back(rx_height - base_h);
    d.status.emplace_back(status);
  }

  d.duration_min = (solutions.back().time - t0) / 60.0;
  for (std::size_t i = 0; i < kSysOrder.size(); ++i)
    if (seen_sys[i]) d.used_systems.push_back(kSysOrder[i]);

  double snr_sum = 0.0;
  long long snr_n = 0;
  for (auto& st : stats) {
    snr_sum += st.snr_sum;
    snr_n += st.snr_n;
    // Only satellites with sky samples feed the elevation and azimuth summaries, while the overall
    // mean above uses the strengths of each matched epoch.
    for (const auto& s : st.samples) {
      // The clamp puts an elevation of exactly 90 degrees into the last bin: 90 / 10 is 9, one
      // past the end, and becomes 8. An elevation of 47 falls in bin 4.
      const int bin = std::clamp(static_cast<int>(s.el / 10.0), 0, kElevBins - 1);
      auto& eb = d.by_elevation[static_cast<std::size_t>(bin)];
      ++eb.samples;
      if (s.snr > 0.0) {
        eb.snr_sum += s.snr;
        ++eb.snr_n;
      }
      const int sector = std::clamp(static_cast<int>(s.az / 30.0), 0, kAzSectors - 1);
      ++d.az_sectors[static_cast<std::size_t>(sector)];
    }
    // The key is copied first because the record that owns the same string is moved into the map
    // in the same call. After this loop the entries of stats are moved-from.
    std::string key = st.sat;
    d.sats.emplace(std::move(key), std::move(st));
  }
  for (int i = 0; i < kElevBins; ++i) d.by_elevation[static_cast<std::size_t>(i)].lo_deg = 10.0 * i;
  d.mean_snr_overall = snr_n > 0 ? snr_sum / static_cast<double>(snr_n) : 0.0;

  for (std::size_t si = 0; si < kSysOrder.size(); ++si)
    for (std::size_t b = 0; b < 10; ++b) {
      const BandAcc& acc = bands[si][b];
      if (acc.n == 0) continue;
      d.snr_by_band.push_back(
          BandSnr{kSysOrder[si], static_cast<char>('0' + b), acc.sum, acc.n, acc.min, acc.max});
    }

  std::vector<double> seconds;
  seconds.reserve(rover_times.size());
  for (const auto& t : rover_times) seconds.push_back(t.total_seconds());
  // Uses the full list of rover times, so gaps are measured on the recording itself and not on the
  // solved epochs.
  _completeness(d, seconds);
  return d;
}

// Takes the median step as the nominal interval, so a few long gaps do not distort it. Times 0, 1,
// 2 and 5 s give steps 1, 1 and 3, an interval of 1, one gap, a longest step of 3 s and 4 of 6
// expected epochs, or about 66.7 percent.
void _completeness(Diagnostics& d, std::span<const double> times) {
  if (times.size() < 3) return;
  std::vector<double> steps;
  steps.reserve(times.size());
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double dt = times[i] - times[i - 1];
    // Repeated or backward times and non-finite differences are dropped, which keeps the interval
    // above zero for the division below.
    if (dt > 0.0 && std::isfinite(dt)) steps.push_back(dt);
  }
  if (steps.empty()) return;
  std::vector<double> sorted = steps;
  const std::size_t mid = sorted.size() / 2;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
  double interval = sorted[mid];
  // With an even count the median is the mean of the two middle steps. nth_element leaves the
  // smaller half in front unsorted, so its largest value is the lower middle one: steps 0.9 and
  // 1.1 give 1.0.
  if (sorted.size() % 2 == 0) {
    const double lower =
        *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid));
    interval = 0.5 * (lower + interval);
  }
  d.interval_s = interval;
  // The margin keeps timing jitter from counting as a gap. At a 1 s interval the limit is 1.55 s,
  // so one missing epoch, a 2 s step, is counted.
  const double limit = interval * 1.5 + 0.05;
  d.gap_count = 0;
  d.max_gap_s = 0.0;
  for (double s : steps) {
    if (s > limit) ++d.gap_count;
    d.max_gap_s = std::max(d.max_gap_s, s);
  }
  // Ties to even, as the default rounding mode does.
  const double expected = std::nearbyint((times.back() - times.front()) / interval) + 1.0;
  if (expected > 0.0) d.completeness_pct = 100.0 * static_cast<double>(times.size()) / expected;
}

void _completeness(Diagnostics& d, std::span<const rinex::EpochObs> rover_epochs) {
  std::vector<double> times;
  times.reserve(rover_epochs.size());
  for (const auto& e : rover_epochs) times.push_back(e.time.total_seconds());
  _completeness(d, times);
}

// ---- wire form --------------------------------------------------------------------------------

namespace {

nlohmann::json opt(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
// An absent key and an explicit null both read as no value, which matches the null that opt
// writes.
std::optional<double> opt_from(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<double>();
}
// An absent key gives an empty list, but a present value of the wrong type makes the JSON library
// throw.
template <class T>
std::vector<T> list(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return {};
  return j.at(key).get<std::vector<T>>();
}
char letter(const std::string& s) {
  return s.empty() ? '\0' : s[0];
}

}  // namespace

nlohmann::json to_json(const Diagnostics& d) {
  using nlohmann::json;
  json by_sys = json::object();
  // Letters are written as one-character strings because the JSON library stores a plain char as a
  // number.
  for (const auto& [sys, v] : d.nsat_by_sys) by_sys[std::string(1, sys)] = v;
  json sats = json::object();
  for (const auto& [id, s] : d.sats) {
    json samples = json::array();
    // Samples are positional triples of elevation, azimuth and strength. The reader takes them by
    // index, so both sides must change together.
    for (const auto& x : s.samples) samples.push_back({x.el, x.az, x.snr});
    sats[id] = {{"epochs", s.epochs},      {"slips", s.slips},   {"snr_sum", s.snr_sum},
                {"snr_n", s.snr_n},        {"el_max", s.el_max}, {"samples", std::move(samples)},
                {"snr_track", s.snr_track}};
  }
  json used = json::array();
  for (char c : d.used_systems) used.push_back(std::string(1, c));
  json bands = json::array();
  for (const auto& b : d.snr_by_band)
    bands.push_back({{"sys", std::string(1, b.sys)},
                     {"band", std::string(1, b.band)},
                     {"sum", b.sum},
                     {"n", b.n},
                     {"min", b.min},
                     {"max", b.max}});
  json elev = json::array();
  for (const auto& e : d.by_elevation) elev.push_back({e.lo_deg, e.samples, e.snr_sum, e.snr_n});
  return {{"t_rel", d.t_rel},
          {"start_utc_s", opt(d.start_utc_s)},
          {"nsat_total", d.nsat_total},
          {"nsat_by_sys", std::move(by_sys)},
          {"snr_mean", d.snr_mean},
          {"snr_min", d.snr_min},
          {"pdop", d.pdop},
          {"hdop", d.hdop},
          {"vdop", d.vdop},
          {"ratio", d.ratio},
          {"sigma_h", d.sigma_h},
          {"agl", d.agl},
          {"status", d.status},
          {"slip_t", d.slip_t},
          {"sats", std::move(sats)},
          {"duration_min", d.duration_min},
          {"used_systems", std::move(used)},
          {"total_slips", d.total_slips},
          {"mean_snr_overall", d.mean_snr_overall},
          {"completeness_pct", opt(d.completeness_pct)},
          {"gap_count", d.gap_count},
          {"max_gap_s", d.max_gap_s},
          {"interval_s", opt(d.interval_s)},
          {"series_stride", d.series_stride},
          {"snr_by_band", std::move(bands)},
          {"by_elevation", std::move(elev)},
          {"az_sectors", d.az_sectors}};
}

// Missing keys leave the same values a default Diagnostics has, so a partial document still loads.
// A present key of the wrong type throws.
Diagnostics diagnostics_from_json(const nlohmann::json& j) {
  Diagnostics d;
  d.t_rel = list<double>(j, "t_rel");
  d.start_utc_s = opt_from(j, "start_utc_s");
  d.nsat_total = list<int>(j, "nsat_total");
  // Seeds the known letters before reading, so a document that lacks some of them still yields a
  // list for each.
  for (char sys : kSysOrder) d.nsat_by_sys[sys];
  if (j.contains("nsat_by_sys"))
    for (const auto& [k, v] : j.at("nsat_by_sys").items())
      d.nsat_by_sys[letter(k)] = v.get<std::vector<int>>();
  d.snr_mean = list<double>(j, "snr_mean");
  d.snr_min = list<double>(j, "snr_min");
  d.pdop = list<double>(j, "pdop");
  d.hdop = list<double>(j, "hdop");
  d.vdop = list<double>(j, "vdop");
  d.ratio = list<double>(j, "ratio");
  d.sigma_h = list<double>(j, "sigma_h");
  d.agl = list<double>(j, "agl");
  d.status = list<std::string>(j, "status");
  d.slip_t = list<double>(j, "slip_t");
  if (j.contains("sats"))
    for (const auto& [id, s] : j.at("sats").items()) {
      SatStat st;
      // The satellite's name is not stored inside its object; it comes back from the map key.
      st.sat = id;
      st.epochs = s.value("epochs", 0);
      st.slips = s.value("slips", 0);
      st.snr_sum = s.value("snr_sum", 0.0);
      st.snr_n = s.value("snr_n", 0);
      st.el_max = s.value("el_max", 0.0);
      if (s.contains("samples"))
        for (const auto& x : s.at("samples"))
          st.samples.push_back(
              SkySample{x.at(0).get<double>(), x.at(1).get<double>(), x.at(2).get<double>()});
      if (s.contains("snr_track"))
        st.snr_track = s.at("snr_track").get<std::vector<std::array<double, 2>>>();
      d.sats.emplace(id, std::move(st));
    }
  d.duration_min = j.value("duration_min", 0.0);
  for (const auto& s : list<std::string>(j, "used_systems")) d.used_systems.push_back(letter(s));
  d.total_slips = j.value("total_slips", 0);
  d.mean_snr_overall = j.value("mean_snr_overall", 0.0);
  d.completeness_pct = opt_from(j, "completeness_pct");
  d.gap_count = j.value("gap_count", 0);
  d.max_gap_s = j.value("max_gap_s", 0.0);
  d.interval_s = opt_from(j, "interval_s");
  d.series_stride = j.value("series_stride", 1);
  if (j.contains("snr_by_band"))
    for (const auto& b : j.at("snr_by_band"))
      d.snr_by_band.push_back(BandSnr{letter(b.value("sys", std::string())),
                                      letter(b.value("band", std::string())), b.value("sum", 0.0),
                                      b.value("n", 0), b.value("min", 0.0), b.value("max", 0.0)});
  if (j.contains("by_elevation")) {
    const auto& e = j.at("by_elevation");
    // Stops at the shorter of the two sizes: extra entries are ignored and bins without an entry
    // keep their defaults.
    for (std::size_t i = 0; i < d.by_elevation.size() && i < e.size(); ++i)
      d.by_elevation[i] = ElevationBin{e[i].at(0).get<double>(), e[i].at(1).get<int>(),
                                       e[i].at(2).get<double>(), e[i].at(3).get<int>()};
  }
  if (j.contains("az_sectors")) {
    const auto& a = j.at("az_sectors");
    for (std::size_t i = 0; i < d.az_sectors.size() && i < a.size(); ++i)
      d.az_sectors[i] = a[i].get<int>();
  }
  return d;
}

}  // namespace corvane::report
