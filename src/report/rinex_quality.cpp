/*
 * Streams an observation file epoch by epoch, turns it into quality metrics and scores these into
 * an RTK and a PPK verdict with reasons in two languages. The loop in analyze_rinex fills running
 * sums, a satellite-count histogram and per-satellite state; the steps after it turn them into
 * means, percentiles and rates, and _score has to run last because it reads those finished fields.
 * A metric that could not be measured travels as an empty optional through _bucket into _combine,
 * which drops its weight. The position anchor comes from the header or the latest valid code
 * solution, and sky sampling waits for it. The remaining functions name the report file and look
 * for navigation files beside the observation file.
 */
#include "report/rinex_quality.h"

#include "report/report.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/text.h"
#include "i18n/translator.h"
#include "ingest/scanner.h"
#include "ppk/ephemeris.h"
#include "ppk/spp.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace corvane::report {

namespace fs = std::filesystem;

namespace {

auto qlog() {
  return core::logger("report.rinex_quality");
}

// A catalogue sentence in both languages with the same values.
QualityText said(std::string_view key, const i18n::Params& params = {}) {
  // Both translators are built at the first call and reused afterwards; the language makes this
  // initialisation thread-safe, so parallel analyses can share them.
  static const i18n::Translator tr("tr"), en("en");
  return {tr.tr(key, params), en.tr(key, params)};
}

// The systems string is a set of letters such as "GREC"; an empty one selects no system.
bool quality_wanted(std::string_view systems, char sys) {
  return systems.find(sys) != std::string_view::npos;
}

// Taken by value because nth_element reorders the data; v must not be empty. After the partition
// the front part holds the smaller values, so for an even size its maximum is the lower middle
// value: {4, 1, 3, 2} gives v[2] = 3 and front maximum 2, hence 2.5.
double median_of(std::vector<double> v) {
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0)
    m = 0.5 * (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)));
  return m;
}

// Percentile with linear interpolation between ranks, from a histogram of integer counts.
double percentile_of_counts(const std::vector<long long>& hist, long long n, double p) {
  // Ranks run from 0 to n - 1, so n must be at least 1. With one epoch of 4 satellites, four of 8
  // and p = 5, the rank is 0.05 * 4 = 0.2, which lies between the values 4 and 8 and gives 4.8.
  const double rank = p / 100.0 * static_cast<double>(n - 1);
  const auto lo_rank = static_cast<long long>(std::floor(rank));
  const double frac = rank - static_cast<double>(lo_rank);
  const auto value_at = [&](long long r) {
    long long seen = 0;
    for (std::size_t v = 0; v < hist.size(); ++v) {
      seen += hist[v];
      // Strictly greater because ranks start at 0: a bin holding one epoch answers for rank 0 but
      // not for rank 1.
      if (seen > r) return static_cast<double>(v);
    }
    return static_cast<double>(hist.size() - 1);
  };
  const double a = value_at(lo_rank);
  const double b = frac > 0.0 ? value_at(std::min(lo_rank + 1, n - 1)) : a;
  return a + (b - a) * frac;
}

// The multipath arc of one satellite.
struct Arc {
  // Running mean of the code-minus-carrier values. The carrier ambiguity in them is constant while
  // lock holds, so only the deviation from this mean says anything about multipath.
  double mean = 0.0;
  int count = 0;
};

}  // namespace

std::optional<int> _bucket(std::optional<double> value, double good, double risky,
                           bool higher_is_better) {
  // NaN would fail both comparisons below and come out as 0, a poor score, so non-finite values
  // become an absent score first.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // Limits belong to the better class: with the pair 4 and 6 and lower being better, 4.0 scores 2,
  // 6.0 scores 1 and 6.1 scores 0.
  if (higher_is_better) return *value >= good ? 2 : (*value >= risky ? 1 : 0);
  return *value <= good ? 2 : (*value <= risky ? 1 : 0);
}

// An absent score leaves both sums alone, so it neither helps nor hurts. Score 2 at weight 3,
// score 1 at weight 2 and an absent one at weight 1 give 8 / 10 = 0.8.
double _combine(std::span<const std::pair<std::optional<int>, double>> scored) {
  double num = 0.0, den = 0.0;
  for (const auto& [score, weight] : scored)
    if (score) {
      num += weight * *score;
      den += weight * 2.0;
    }
  return den > 0.0 ? num / den : 0.5;
}

// Subtracting the carrier from the code cancels range, clocks and troposphere but leaves twice the
// ionospheric delay; the scaled difference of the two carriers removes that. What remains is code
// multipath and noise plus a constant from the ambiguities, so a single value means nothing
// without the mean of its arc.
std::optional<double> _try_multipath(char sys, std::span<const rinex::CodedObs> obs, int glo_fcn) {
  // Band digit -> (code, phase); a later observable of the same kind and band replaces one.
  std::array<std::optional<double>, 10> code{}, phase{};
  for (const auto& co : obs) {
    const char t = co.code.type();
    const char b = co.code.band();
    // Zero stands for a missing observation, and a band outside 0 to 9 would index past the
    // arrays.
    if (b < '0' || b > '9' || !std::isfinite(co.obs.value) || co.obs.value == 0.0) continue;
    const auto i = static_cast<std::size_t>(b - '0');
    // A 'P' type is taken as a code only in the two-character form, such as P1 in RINEX 2.
    if (t == 'C' || (t == 'P' && co.code.size() == 2)) code[i] = co.obs.value;
    if (t == 'L') phase[i] = co.obs.value;
  }
  std::vector<int> bands;
  for (int b = 0; b < 10 && bands.size() < 2; ++b)
    if (code[static_cast<std::size_t>(b)] && phase[static_cast<std::size_t>(b)]) bands.push_back(b);
  if (bands.size() < 2) return std::nullopt;
  const double l1 = core::wavelength(sys, bands[0], glo_fcn);
  const double l2 = core::wavelength(sys, bands[1], glo_fcn);
  // The negated comparisons also reject NaN. Equal wavelengths would make alpha 1 and the divisor
  // below zero.
  if (!(l1 > 0.0) || !(l2 > 0.0) || l1 == l2) return std::nullopt;
  const double f1 = core::CLIGHT / l1, f2 = core::CLIGHT / l2;
  const double alpha = (f1 / f2) * (f1 / f2);
  if (std::abs(alpha - 1.0) < 1e-6) return std::nullopt;
  const double p1 = *code[static_cast<std::size_t>(bands[0])];
  // Phase is in cycles; times the wavelength it is in metres like the code.
  const double L1 = *phase[static_cast<std::size_t>(bands[0])] * l1;
  const double L2 = *phase[static_cast<std::size_t>(bands[1])] * l2;
  // For GPS L1 and L2 alpha is about 1.647, so the carrier difference is scaled by about 3.09.
  const double mp = p1 - L1 - 2.0 / (alpha - 1.0) * (L1 - L2);
  if (!std::isfinite(mp)) return std::nullopt;
  return mp;
}

RinexQuality analyze_rinex(const fs::path& obs_path, const std::vector<fs::path>& nav_paths,
                           std::string_view systems, double elevation_mask_deg,
                           const AnalysisProgress& progress) {
  RinexQuality q;
  q.obs_path = obs_path;
  q.nav_paths = nav_paths;

  // 1. Navigation data.
  rinex::NavData nav;
  if (!nav_paths.empty()) {
    try {
      nav = rinex::read_nav_files(nav_paths);
    } catch (const std::exception& e) {
      qlog()->warn("navigation files: {}", e.what());
    }
    // After a failed read this count still decides. Without navigation data the DOP and sky steps
    // are skipped, while the other metrics are computed as usual.
    q.nav_available = nav.satellite_count() > 0;
    if (!q.nav_available) q.warnings.push_back(said("rq.w_nav_unreadable"));
  }
  std::map<rinex::SatId, int> fcn = nav.glonass_fcn_map();

  // 2. The observation file.
  rinex::ObsReader reader(obs_path);
  const auto& hdr = reader.header();
  q.marker_name = hdr.marker_name;
  q.receiver_type = hdr.receiver_type;
  q.antenna_type = hdr.antenna_type;
  // The header's GLONASS channels stand in for satellites the navigation data do not cover.
  for (const auto& [sat, ch] : hdr.glonass_fcn) fcn.try_emplace(sat, ch);
  std::optional<core::Vec3> anchor;
  // Coordinates of 0 0 0 fail the norm test; the anchor then stays empty until the first valid
  // code solution sets it.
  if (hdr.approx_xyz && hdr.approx_xyz->allFinite() && hdr.approx_xyz->norm() > 1000.0)
    anchor = *hdr.approx_xyz;

  Diagnostics& d = q.diagnostics;
  // The bare subscript creates an empty series per system, so one that never appears still gets a
  // zero for each epoch.
  for (char sys : kSysOrder) d.nsat_by_sys[sys];
  std::vector<SatStat> stats;
  // Position of a satellite in both stats and arcs, which grow together.
  std::unordered_map<rinex::SatId, std::size_t> index;
  std::vector<Arc> arcs;  // per satellite, parallel to stats; count 0 = no open arc
  double mp_sq_sum = 0.0;
  // The first positive spacings, up to kMaxDtSamples, from which the interval is estimated when
  // the header gives none.
  std::vector<double> steps_sample;
  std::vector<double> steps;  // every spacing between consecutive epochs
  // Element k counts the epochs with k satellites; the 5th percentile and the minimum are read
  // from it.
  std::vector<long long> sat_hist;
  long long sat_sum = 0;
  std::vector<double> epoch_snr, epoch_snr_means;
  double snr_min_pos = std::numeric_limits<double>::infinity();
  std::array<bool, kSysOrder.size()> seen_sys{};
  std::optional<core::GPSTime> last_dop_try, last_sky, last_track;
  const double mask = elevation_mask_deg * core::DEG2RAD;

  rinex::EpochObs ep;
  while (reader.next(ep)) {
    // 3.1
    ++q.n_epochs;
    // Progress is reported every 1000 epochs. Cancelling throws, so the caller gets no partial
    // result.
    if (progress && q.n_epochs % 1000 == 0 && !progress(q.n_epochs)) throw corvane::Cancelled();
    if (!q.time_first) {
      q.time_first = ep.time;
      d.start_utc_s =
          static_cast<double>(ep.time.to_utc_datetime().time_since_epoch().count()) * 1e-6;
    }
    if (q.time_last) {
      const double dt = ep.time - *q.time_last;
      steps.push_back(dt);
      // Repeated or backward time stamps stay out of the sample, since they say nothing about the
      // interval; steps keeps them.
      if (dt > 0.0 && steps_sample.size() < kMaxDtSamples) steps_sample.push_back(dt);
    }
    q.time_last = ep.time;
    const double tmin = (ep.time - *q.time_first) / 60.0;

    // 3.2 - 3.4
    std::array<int, kSysOrder.size()> count{};
    int total = 0;
    epoch_snr.clear();
    // Strength samples for the heat map on the sky schedule, with or without navigation data.
    const bool track = !last_track || ep.time - *last_track >= kSkySampleIntervalS;
    // The wait restarts at the sampled epoch, not on a fixed grid: 10 s data is sampled at 0, 20
    // and 40 s.
    if (track) last_track = ep.time;
    for (const auto& so : ep.sats) {
      const char sys = so.sat.system();
      if (!quality_wanted(systems, sys)) continue;
      const auto obs = ep.obs(so);
      const int si = _sys_index(sys);
      if (si < static_cast<int>(kSysOrder.size())) {
        ++count[static_cast<std::size_t>(si)];
        seen_sys[static_cast<std::size_t>(si)] = true;
      }
      // A wanted system outside kSysOrder still counts here, though it has no series of its own.
      ++total;
      // stats.size() is the place a new satellite is about to get; for a known one try_emplace
      // ignores it and returns the stored index.
      auto [it, fresh] = index.try_emplace(so.sat, stats.size());
      if (fresh) {
        stats.emplace_back();
        stats.back().sat = so.sat.str();
        arcs.emplace_back();
      }
      // These references are taken after the vectors have grown, because emplace_back may move the
      // elements.
      SatStat& st = stats[it->second];
      Arc& arc = arcs[it->second];
      ++st.epochs;
      const double snr = _snr_of(obs);
      // Zero or less counts as no strength given and stays out of the means and the minimum.
      if (snr > 0.0) {
        st.snr_sum += snr;
        ++st.snr_n;
        epoch_snr.push_back(snr);
        if (track) st.snr_track.push_back({tmin, snr});
      }
      // Bit 0 of the indicator marks loss of lock. Several flagged bands of a satellite in one
      // epoch make one slip.
      const bool slip = std::any_of(obs.begin(), obs.end(),
                                    [](const rinex::CodedObs& co) { return co.obs.lli & 1; });
      if (slip) {
        ++st.slips;
        ++q.total_slips;
        d.slip_t.push_back(tmin);
        // The ambiguity may have changed, so the old mean no longer applies. This epoch's value is
        // skipped and the next usable one opens a new arc.
        arc.count = 0;
        continue;
      }
      const auto f = fcn.find(so.sat);
      const auto mp = _try_multipath(sys, obs, f != fcn.end() ? f->second : 0);
      if (!mp) continue;
      if (arc.count == 0) {
        arc = {*mp, 1};
        continue;
      }
      const double residual = *mp - arc.mean;
      // A jump of more than 5 m is treated as a new arc even without a flag, so it does not enter
      // the sum of squares.
      if (std::abs(residual) > kMpOutlierM) {
        arc = {*mp, 1};
        continue;
      }
      // The first three values only build the mean, so an arc contributes from its fourth on. The
      // residual is taken before the mean absorbs the value. With fewer than 30 samples in the
      // whole file, multipath_rms stays absent.
      if (arc.count >= 3) {
        mp_sq_sum += residual * residual;
        ++q.mp_samples;
      }
      // Incremental mean, using the count before it is raised: mean 2.0 over 3 values and a new
      // 2.4 give 2.0 + 0.4 / 4 = 2.1.
      arc.mean += residual / (arc.count + 1);
      ++arc.count;
    }

    // 3.5
    d.t_rel.push_back(tmin);
    d.nsat_total.push_back(total);
    // Each series gets exactly one entry per epoch, so its indexes match those of t_rel.
    for (std::size_t i = 0; i < kSysOrder.size(); ++i)
      d.nsat_by_sys[kSysOrder[i]].push_back(count[i]);
    if (static_cast<std::size_t>(total) >= sat_hist.size())
      sat_hist.resize(static_cast<std::size_t>(total) + 1, 0);
    ++sat_hist[static_cast<std::size_t>(total)];
    sat_sum += total;
    // The zeros keep the chart series aligned with t_rel; such an epoch is not added to
    // epoch_snr_means, so it does not pull the mean down.
    if (epoch_snr.empty()) {
      d.snr_mean.push_back(0.0);
      d.snr_min.push_back(0.0);
    } else {
      const double mean = std::accumulate(epoch_snr.begin(), epoch_snr.end(), 0.0) /
                          static_cast<double>(epoch_snr.size());
      const double mn = *std::min_element(epoch_snr.begin(), epoch_snr.end());
      d.snr_mean.push_back(mean);
      d.snr_min.push_back(mn);
      epoch_snr_means.push_back(mean);
      snr_min_pos = std::min(snr_min_pos, mn);
    }

    // 3.6 DOP from a code solution every 30 s.
    if (q.nav_available && (!last_dop_try || ep.time - *last_dop_try >= kDopSampleIntervalS)) {
      // Set before solving, so a failed attempt also waits 30 s before the next.
      last_dop_try = ep.time;
      const auto spp = ppk::solve_spp(ep, nav, anchor, mask, systems);
      if (spp.valid && std::isfinite(spp.pdop)) {
        // The newest solution becomes the start for later ones and the observer position for sky
        // samples. As this step precedes the sky step, a first anchor is usable in the same epoch.
        anchor = spp.position;
        q.dop_t.push_back(tmin);
        q.pdop_series.push_back(spp.pdop);
        q.hdop_series.push_back(spp.hdop);
        q.vdop_series.push_back(spp.vdop);
      }
    }
    // 3.7 Sky samples every 15 s.
    if (q.nav_available && anchor && (!last_sky || ep.time - *last_sky >= kSkySampleIntervalS)) {
      last_sky = ep.time;
      for (const auto& so : ep.sats) {
        const char sys = so.sat.system();
        if (!quality_wanted(systems, sys)) continue;
        const auto obs = ep.obs(so);
        const auto code = ppk::select_code(sys, obs);
        if (!code) continue;
        const rinex::ObsValue* pr = ep.find(so, *code);
        if (!pr || !std::isfinite(pr->value) || pr->value <= 0.0) continue;
        const auto state = ppk::transmit_state(nav, so.sat, ep.time, pr->value, &*anchor);
        if (!state || !state->pos.allFinite()) continue;
        const auto [el, az] = core::elevation_azimuth(*anchor, state->pos);
        const double el_deg = el * core::RAD2DEG;
        // Written as a negation so that NaN is dropped along with satellites at or below the
        // horizon.
        if (!(el_deg > 0.0)) continue;
        // fmod keeps the sign, so -90 stays -90 and becomes 270 below.
        double az_deg = std::fmod(az * core::RAD2DEG, 360.0);
        if (az_deg < 0.0) az_deg += 360.0;
        // at() finds the satellite because the counting loop, with the same system filter, has
        // already entered it in this epoch.
        SatStat& st = stats[index.at(so.sat)];
        st.el_max = std::max(st.el_max, el_deg);
        st.samples.push_back(SkySample{el_deg, az_deg, _snr_of(obs)});
      }
    }
  }

  // 4. Nothing readable.
  if (q.n_epochs == 0) {
    // Returning here protects the later steps, which divide by n_epochs and dereference the first
    // and last time. _score is not run, so both scores keep their default of 0.5.
    q.warnings.push_back(said("rq.w_no_epochs"));
    q.rtk_verdict = q.ppk_verdict = std::string(UNSUITABLE);
    q.rtk_reasons = q.ppk_reasons = {said("rq.r_no_obs")};
    return q;
  }

  // 5. Duration, systems, overall strength.
  q.duration_min = std::max(0.0, (*q.time_last - *q.time_first) / 60.0);
  d.duration_min = q.duration_min;
  for (std::size_t i = 0; i < kSysOrder.size(); ++i)
    if (seen_sys[i]) q.systems_present.push_back(kSysOrder[i]);
  d.used_systems = q.systems_present;
  double snr_sum = 0.0;
  long long snr_n = 0, obs_total = 0;
  for (const auto& st : stats) {
    snr_sum += st.snr_sum;
    snr_n += st.snr_n;
    obs_total += st.epochs;
  }
  // Weighted by observation, unlike q.snr_mean, which averages epoch means. Ten satellites at 45
  // in one epoch and two at 35 in the next give 43.3 here and 40 there.
  d.mean_snr_overall = snr_n > 0 ? snr_sum / static_cast<double>(snr_n) : 0.0;
  d.total_slips = q.total_slips;

  // 6. Interval, gaps, completeness.
  if (hdr.interval && *hdr.interval > 0.0 && std::isfinite(*hdr.interval))
    q.interval_s = *hdr.interval;
  else if (!steps_sample.empty())
    q.interval_s = median_of(steps_sample);
  if (q.interval_s && *q.interval_s > 0.0) {
    // At 1 s the limit is 1.55 s, so a single missing epoch, a spacing of 2 s, already counts as a
    // gap.
    const double limit = 1.5 * *q.interval_s + 0.05;
    for (double s : steps) {
      if (s > limit) ++q.gap_count;
      q.max_gap_s = std::max(q.max_gap_s, s);
    }
    // Both end points count: 60 s at a 30 s interval expects 3 epochs, and 2 present give 66.7 %.
    const double expected = std::nearbyint((*q.time_last - *q.time_first) / *q.interval_s) + 1.0;
    q.expected_epochs = static_cast<int>(expected);
    q.completeness_pct = 100.0 * q.n_epochs / expected;
    d.interval_s = q.interval_s;
    d.gap_count = q.gap_count;
    d.max_gap_s = q.max_gap_s;
    d.completeness_pct = q.completeness_pct;
  } else {
    // Completeness stays absent as well, so _score leaves it out.
    q.interval_s.reset();
    q.warnings.push_back(said("rq.w_no_interval"));
  }

  // 7. Satellites per epoch.
  q.mean_sats = static_cast<double>(sat_sum) / q.n_epochs;
  q.p05_sats = percentile_of_counts(sat_hist, q.n_epochs, 5.0);
  for (std::size_t v = 0; v < sat_hist.size(); ++v)
    if (sat_hist[v] > 0) {
      q.min_sats = static_cast<int>(v);
      break;
    }
  for (std::size_t i = 0; i < kSysOrder.size(); ++i) {
    if (!seen_sys[i]) continue;
    const auto& v = d.nsat_by_sys[kSysOrder[i]];
    // Averaged over all epochs: a system with 8 satellites in half of them and none in the rest
    // gets 4.
    q.sats_by_sys_mean[kSysOrder[i]] =
        std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  }
  q.distinct_sats = static_cast<int>(stats.size());

  // 8. Strength: absent, never 0/0, when the file carries none.
  if (!epoch_snr_means.empty()) {
    q.snr_available = true;
    q.snr_mean = std::accumulate(epoch_snr_means.begin(), epoch_snr_means.end(), 0.0) /
                 static_cast<double>(epoch_snr_means.size());
    q.snr_median = median_of(epoch_snr_means);
    q.snr_min = snr_min_pos;
  } else {
    q.warnings.push_back(said("rq.w_no_snr"));
  }

  // 9. DOP.
  if (!q.pdop_series.empty()) {
    // The three DOP series are filled together, so the one emptiness test covers the division for
    // all of them.
    const auto mean = [](const std::vector<double>& v) {
      return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    q.dop_samples = static_cast<int>(q.pdop_series.size());
    q.pdop_mean = mean(q.pdop_series);
    q.hdop_mean = mean(q.hdop_series);
    q.vdop_mean = mean(q.vdop_series);
    q.pdop_max = *std::max_element(q.pdop_series.begin(), q.pdop_series.end());
  } else if (q.nav_available) {
    q.warnings.push_back(said("rq.w_no_dop"));
  }

  // 10. Slips.
  q.slips_per_min = q.duration_min > 0.0 ? q.total_slips / q.duration_min : 0.0;
  // Left absent without slips; _score then gives the full slip score without looking at it.
  if (q.total_slips > 0) q.obs_per_slip = static_cast<double>(obs_total) / q.total_slips;
  if (q.total_slips == 0 && q.n_epochs > 500) q.warnings.push_back(said("rq.w_zero_slips"));

  // 11. Multipath.
  if (q.mp_samples >= 30) q.multipath_rms = std::sqrt(mp_sq_sum / q.mp_samples);

  for (auto& st : stats) {
    // Copied before the move, because moving st takes st.sat along. The elements of stats are
    // spent afterwards, so the totals from them are taken earlier.
    std::string key = st.sat;
    d.sats.emplace(std::move(key), std::move(st));
  }

  // 12.
  _score(q);
  return q;
}

// ---- scoring ----------------------------------------------------------------------------------

namespace {

std::string quality_f0(double v) {
  return fmt::format("{:.0f}", v);
}

// Anything that is not one of the two better verdicts ranks as the worst.
int rank_of(std::string_view verdict) {
  if (verdict == SUITABLE) return 0;
  if (verdict == RISKY) return 1;
  return 2;
}
// The neutral 0.5 that _combine returns when nothing could be scored lands on RISKY.
std::string verdict_of(double ratio) {
  if (ratio >= 0.8) return std::string(SUITABLE);
  if (ratio >= 0.45) return std::string(RISKY);
  return std::string(UNSUITABLE);
}
// A better verdict than "riskli" becomes "riskli"; a worse one stays.
void cap_risky(std::string& verdict) {
  if (rank_of(verdict) < 1) verdict = std::string(RISKY);
}
// An absent score is not zero, so a metric that could not be measured does not cap a verdict.
bool is_zero(const std::optional<int>& s) {
  return s && *s == 0;
}

// A whole number with its Turkish dative suffix, by the vowel and the last sound of how it is
// read: 7'ye, 8'e, 9'a, 10'a, 20'ye, 100'e.
std::string dative(double value) {
  const long long n = std::llround(std::abs(value));
  static const char* ones[] = {"'a", "'e", "'ye", "'e", "'e", "'e", "'ya", "'ye", "'e", "'a"};
  static const char* tens[] = {"'a", "'a", "'ye", "'a", "'a", "'ye", "'a", "'e", "'e", "'a"};
  // The last spoken word decides: 47 goes by its 7 and gives 47'ye, 40 goes by the tens word and
  // gives 40'a.
  const char* suffix = n == 0         ? "'a"
                       : n % 10 != 0  ? ones[n % 10]
                       : n % 100 != 0 ? tens[(n / 10) % 10]
                                      : "'e";  // yüz, bin
  return fmt::format("{}{}", n, suffix);
}

std::string system_names(const std::vector<char>& systems) {
  std::string out;
  for (char c : systems) out += (out.empty() ? "" : "+") + _sys_name(c);
  return out;
}

}  // namespace

// For each verdict the weighted average comes first, then the cap for a poor single metric, then
// the rules that force UNSUITABLE. This order matters, as a later step overrides an earlier one.
// The reasons reuse the same scores.
void _score(RinexQuality& q) {
  const auto slip_score = [&]() -> std::optional<int> {
    // A few slips an hour are normal for any file; with a long interval the observations per
    // slip are few even then, so that ratio alone would call a quiet file noisy.
    if (q.total_slips == 0 || q.slips_per_min <= SLIPS_PER_MIN_QUIET) return 2;
    return _bucket(q.obs_per_slip, SLIP_OBS_GOOD, SLIP_OBS_RISK, true);
  }();
  const auto pdop = _bucket(q.pdop_mean, PDOP_GOOD, PDOP_RISK, false);
  const auto snr = _bucket(q.snr_mean, SNR_GOOD, SNR_RISK, true);
  const auto complete = _bucket(q.completeness_pct, COMPLETE_GOOD, COMPLETE_RISK, true);
  const auto mp = _bucket(q.multipath_rms, MP_GOOD, MP_RISK, false);

  // RTK.
  const auto rtk_sats = _bucket(q.p05_sats, RTK_SATS_GOOD, RTK_SATS_RISK, true);
  // The weights add up to 11, so a full set divides by 22: everything good but satellites only
  // risky gives 19 / 22 = 0.86, still SUITABLE.
  const std::vector<std::pair<std::optional<int>, double>> rtk = {
      {rtk_sats, 3}, {pdop, 3}, {snr, 2}, {slip_score, 1}, {complete, 1}, {mp, 1}};
  q.rtk_score = _combine(rtk);
  q.rtk_verdict = verdict_of(q.rtk_score);
  // The average can hide one poor metric: poor slips alone still leave 20 / 22 = 0.91, which this
  // lowers to RISKY.
  if (is_zero(rtk_sats) || is_zero(pdop) || is_zero(snr) || is_zero(slip_score))
    cap_risky(q.rtk_verdict);
  // A PDOP above 6 and up to 8 only caps the verdict; above 8 it decides it.
  if (is_zero(rtk_sats) || (is_zero(pdop) && q.pdop_mean && *q.pdop_mean > 8.0))
    q.rtk_verdict = std::string(UNSUITABLE);

  // PPK.
  // What the systems in the file can deliver sets the bar: 9 GPS satellites are a full GPS sky.
  const double expected = _expected_sats(q.systems_present);
  // With 9 expected satellites the good limit is max(7, 6.75) = 7 and the risk limit max(5, 4.5) =
  // 5. With 40 expected, the fixed limits 20 and 10 hold.
  const double sats_good =
      expected > 0 ? std::min(PPK_SATS_GOOD, std::max(7.0, 0.75 * expected)) : PPK_SATS_GOOD;
  const double sats_risk =
      expected > 0 ? std::min(PPK_SATS_RISK, std::max(5.0, 0.5 * expected)) : PPK_SATS_RISK;
  const auto ppk_sats = _bucket(q.mean_sats, sats_good, sats_risk, true);
  const auto duration = _bucket(q.duration_min, PPK_DURATION_GOOD, PPK_DURATION_RISK, true);
  // Duration weighs most here, 3 of 13.
  const std::vector<std::pair<std::optional<int>, double>> ppk = {
      {ppk_sats, 2}, {pdop, 1}, {snr, 2}, {slip_score, 2}, {complete, 2}, {mp, 1}, {duration, 3}};
  q.ppk_score = _combine(ppk);
  q.ppk_verdict = verdict_of(q.ppk_score);
  if (is_zero(ppk_sats) || is_zero(snr) || is_zero(slip_score) || is_zero(complete) ||
      is_zero(duration))
    cap_risky(q.ppk_verdict);
  // Applied last, so no average rescues a file under 2 minutes or under 70 % complete.
  if (q.duration_min < 2.0 || (q.completeness_pct && *q.completeness_pct < 70.0))
    q.ppk_verdict = std::string(UNSUITABLE);

  // RTK reasons.
  auto& r = q.rtk_reasons;
  // Cleared so that scoring the same result again does not repeat sentences.
  r.clear();
  if (rtk_sats == 2) {
    r.push_back(said("rq.rtk_sats_good", {{"sats", q.p05_sats}, {"good", RTK_SATS_GOOD}}));
  } else if (rtk_sats == 1) {
    // Turkish reads the count with its dative suffix ("7'ye"), English as the bare number.
    const i18n::Params bounds = {{"risk", RTK_SATS_RISK}, {"good", RTK_SATS_GOOD}};
    auto tr_params = bounds, en_params = bounds;
    tr_params.emplace_back("sats", dative(q.p05_sats));
    en_params.emplace_back("sats", quality_f0(q.p05_sats));
    // Each call fills both languages, but only the one matching its parameters is kept.
    r.push_back({said("rq.rtk_sats_risky", tr_params).tr, said("rq.rtk_sats_risky", en_params).en});
  } else if (rtk_sats == 0) {
    r.push_back(said("rq.rtk_sats_bad", {{"sats", q.p05_sats}, {"risk", RTK_SATS_RISK}}));
  }
  if (pdop) {
    // Indexed by the score, so the order must stay bad, risky, good; the other key tables follow
    // the same rule.
    static constexpr std::string_view keys[] = {"rq.rtk_pdop_bad", "rq.rtk_pdop_risky",
                                                "rq.rtk_pdop_good"};
    r.push_back(said(keys[*pdop], {{"pdop", *q.pdop_mean}}));
  } else if (!q.nav_available) {
    r.push_back(said("rq.rtk_no_pdop"));
  }
  if (snr) {
    static constexpr std::string_view keys[] = {"rq.rtk_snr_bad", "rq.rtk_snr_risky",
                                                "rq.rtk_snr_good"};
    r.push_back(said(keys[*snr], {{"snr", *q.snr_mean}}));
  } else if (!q.snr_available) {
    r.push_back(said("rq.rtk_no_snr"));
  }
  if (slip_score && *slip_score < 2) r.push_back(said("rq.rtk_slips", {{"rate", q.slips_per_min}}));
  if (mp && *mp < 2) r.push_back(said("rq.rtk_multipath", {{"mp", *q.multipath_rms}}));

  // PPK reasons.
  auto& p = q.ppk_reasons;
  p.clear();
  const std::string names = system_names(q.systems_present);
  // Tested before the bucket score because 35 or more satellites would also pass as merely good.
  if (q.mean_sats >= PPK_SATS_EXCELLENT) {
    p.push_back(said("rq.ppk_sats_excellent", {{"sats", q.mean_sats}, {"systems", names}}));
  } else if (ppk_sats) {
    static constexpr std::string_view keys[] = {"rq.ppk_sats_bad", "rq.ppk_sats_risky",
                                                "rq.ppk_sats_good"};
    p.push_back(
        said(keys[*ppk_sats], {{"sats", q.mean_sats}, {"systems", names}, {"expected", expected}}));
    // Say what limits a file that is usable but not strong.
    if (*ppk_sats > 0 && q.systems_present.size() == 1) p.push_back(said("rq.ppk_single_system"));
  }
  if (duration) {
    static constexpr std::string_view keys[] = {"rq.ppk_duration_bad", "rq.ppk_duration_risky",
                                                "rq.ppk_duration_good"};
    p.push_back(said(keys[*duration], {{"m", q.duration_min}}));
  }
  // From here on only shortcomings are listed; a good or absent metric adds no sentence.
  if (complete && *complete < 2)
    p.push_back(said("rq.ppk_completeness", {{"pct", *q.completeness_pct}}));
  if (slip_score && *slip_score < 2) p.push_back(said("rq.ppk_slips", {{"rate", q.slips_per_min}}));
  if (snr && *snr < 2) p.push_back(said("rq.ppk_snr", {{"snr", *q.snr_mean}}));
  if (mp && *mp < 2) p.push_back(said("rq.ppk_multipath", {{"mp", *q.multipath_rms}}));
}

std::string verdict_text(std::string_view verdict, std::string_view language) {
  static const i18n::Translator tr("tr"), en("en");
  const i18n::Translator& t = language == "tr" ? tr : en;
  if (verdict == SUITABLE) return t.tr("rq.verdict_suitable");
  if (verdict == RISKY) return t.tr("rq.verdict_risky");
  if (verdict == UNSUITABLE) return t.tr("rq.verdict_unsuitable");
  // An unknown verdict is returned unchanged.
  return std::string(verdict);
}

// ---- file names -------------------------------------------------------------------------------

fs::path rinex_report_path(const fs::path& obs_path, const fs::path& dir) {
  const fs::path folder = dir.empty() ? obs_path.parent_path() : dir;
  return core::unique_path(folder / (obs_path.stem().string() + "_RINEX_Analizi.html"));
}

std::vector<fs::path> rinex_nav_candidates(const fs::path& obs_path) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be listed; "." names the current
  // folder instead.
  const fs::path folder = obs_path.parent_path().empty() ? fs::path(".") : obs_path.parent_path();
  // With the error code a folder that cannot be read yields an empty list, not an exception.
  // increment sets ec anew, so a failed check on one entry does not end the loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!it->is_regular_file(ec)) continue;
    // Compares the files themselves, not the spelling, so a relative and an absolute path to the
    // same file match.
    if (fs::equivalent(p, obs_path, ec)) continue;
    const std::string ext = core::ascii_lower(p.extension().string());
    // The size of 4 includes the dot, as in ".24n". This cheap test runs first, so that
    // classify_file sees only likely names.
    const bool by_name =
        ext == ".nav" || ext == ".rnx" ||
        (ext.size() == 4 && std::string_view("npglehNPGLEH").find(ext.back()) != std::string::npos);
    if (!by_name) continue;
    // A file the scanner fails on is skipped without losing the others.
    try {
      if (ingest::classify_file(p) == "rinex_nav") out.push_back(p);
    } catch (const std::exception& e) {
      qlog()->debug("{}: not taken as navigation: {}", p.string(), e.what());
    }
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::report
