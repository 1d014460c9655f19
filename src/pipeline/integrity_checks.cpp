/*
 * Judges a flight's input and result and words each verdict as one finding. Epochs sampled from an
 * observation file are raw material for a time fit made elsewhere; the resulting fit, the base
 * position and the solved events each go to their own finding function. Each of these returns at
 * the first case that applies, so the order of the tests decides which verdict wins. The helpers
 * in the unnamed namespace format figures and fill the same catalogue row once per language.
 */
#include "pipeline/integrity_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/gps_time.h"
#include "i18n/translator.h"
#include "rinex/obs_reader.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

namespace {

// A catalogue row with some parameters that are catalogue rows themselves (a hint, a cause),
// each filled in the same language as the row.
IntegrityText text_with_parts(std::string_view key, i18n::Params params,
                              const std::vector<std::pair<std::string, IntegrityText>>& parts) {
  // Function-local statics, so the two translators are built once and not for every finding.
  static const i18n::Translator tr("tr"), en("en");
  IntegrityText out;
  for (const auto* t : {&tr, &en}) {
    // Each language starts from a fresh copy of the parameters; otherwise the Turkish parts would
    // still be in the list when the English row is filled.
    i18n::Params p = params;
    for (const auto& [name, part] : parts) p.emplace_back(name, part.in(t->language()));
    (t == &tr ? out.tr : out.en) = t->tr(key, p);
  }
  return out;
}

IntegrityFinding finding(IntegrityCheck check, IntegrityOutcome outcome, std::string key,
                         IntegrityText text,
                         std::vector<std::pair<std::string, double>> figures = {}) {
  IntegrityFinding f;
  f.check = check;
  f.outcome = outcome;
  f.figures = std::move(figures);
  f.key = std::move(key);
  f.text = std::move(text);
  return f;
}

// Seconds as a surveyor reads them: "1", "18", "0.4".
std::string seconds_text(double s) {
  // The sign is dropped here, so the wording of the row has to do without it: -1.0 gives "1" and
  // -0.43 gives "0.4". Within 0.05 of a whole number the decimal goes too, so 17.98 gives "18".
  const double a = std::fabs(s);
  return std::fabs(a - std::round(a)) < 0.05 ? fmt::format("{:.0f}", a) : fmt::format("{:.1f}", a);
}

// Switches to kilometres at 1000 m: 1665e3 gives "1665.0 km", 63.24 gives "63.2 m".
std::string distance_text(double m) {
  return m >= 1000.0 ? fmt::format("{:.1f} km", m / 1000.0) : fmt::format("{:.1f} m", m);
}

// Eight decimals of a degree resolve about 1 mm of latitude, in step with the three decimals of
// the height.
std::string llh_text(const core::Vec3& ecef) {
  const auto g = core::ecef_to_geodetic(ecef);
  return fmt::format("{:.8f}, {:.8f}, {:.3f} m", g.lat_deg(), g.lon_deg(), g.height);
}

// Takes a copy because nth_element reorders its input. For an even count it returns the upper of
// the two middle values and no mean: {1, 2, 3, 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

std::vector<rinex::EpochObs> sample_epochs(const fs::path& obs, double spacing_s, int max_epochs) {
  rinex::ObsReader reader(obs);
  std::vector<rinex::EpochObs> out;
  rinex::EpochObs e;
  std::optional<core::GPSTime> last;
  while (static_cast<int>(out.size()) < max_epochs && reader.next(e)) {
    // The millisecond of slack keeps an epoch whose difference comes out as 9.9995 s instead of 10
    // s. Epochs without satellites are skipped without moving `last`, so the next usable epoch is
    // taken at once.
    if (e.sats.empty() || (last && e.time - *last < spacing_s - 1e-3)) continue;
    last = e.time;
    out.push_back(e);
  }
  return out;
}

IntegrityFinding time_finding(IntegrityCheck which, const std::string& file_name,
                              const std::optional<ppk::TimeFit>& fit) {
  // Both files share the code below; the role is spliced into the catalogue key, so each suffix
  // needs a "base" and a "rover" row.
  const bool base = which == IntegrityCheck::BaseTime;
  const std::string role = base ? "base" : "rover";
  if (!fit) {
    const std::string key = "integrity." + role + "_time_unchecked";
    return finding(which, IntegrityOutcome::NotChecked, key,
                   integrity_text(key, {{"file", file_name}, {"max", ppk::TIME_FIT_MAX_OFFSET_S}}));
  }
  // The stamps as written already fit, so the recorded offset is exactly zero.
  if (fit->stamps_fit) {
    const std::string key = "integrity." + role + "_time_fit";
    return finding(which, IntegrityOutcome::Passed, key,
                   integrity_text(key, {{"file", file_name}, {"sigma", fit->sigma_at_stamps}}),
                   {{"offset_s", 0.0}, {"sigma_m", fit->sigma_at_stamps}});
  }
  // GPS time runs ahead of UTC by the leap seconds (13 in 1999, 18 since 2017): a file stamped
  // in UTC is that many whole seconds early.
  const double whole = std::round(std::fabs(fit->offset_s));
  // Only the size of the offset is compared. An offset of -18.02 s rounds to 18 and misses it by
  // 0.02, so the UTC hint is given; 12 s or 17.6 s gets the clock hint.
  const bool utc = std::fabs(std::fabs(fit->offset_s) - whole) < 0.05 && whole >= 13 && whole <= 18;
  const std::string key = "integrity." + role + "_time_off";
  // The figure keeps the signed offset, while the sentence shows its size only.
  return finding(
      which, IntegrityOutcome::Refused, key,
      text_with_parts(
          key, {{"file", file_name}, {"seconds", seconds_text(fit->offset_s)}},
          {{"hint", integrity_text(utc ? "integrity.hint_utc" : "integrity.hint_clock")}}),
      {{"offset_s", fit->offset_s},
       {"sigma_at_stamps_m", fit->sigma_at_stamps},
       {"sigma_at_offset_m", fit->sigma_at_offset}});
}

IntegrityFinding base_position_finding(const std::string& base_file,
                                       const BasePositionInUse& in_use,
                                       const std::optional<OwnPosition>& own, bool accepted) {
  const auto check = IntegrityCheck::BasePosition;
  if (!own)
    return finding(check, IntegrityOutcome::NotChecked, "integrity.base_position_unchecked",
                   integrity_text("integrity.base_position_unchecked", {{"file", base_file}}));
  // A 3-D distance between antenna positions, so a height error counts as much as a horizontal
  // one.
  const double d = (in_use.antenna_ecef - own->ecef).norm();
  std::vector<std::pair<std::string, double>> figures = {{"distance_m", d},
                                                         {"epochs", own->epochs}};
  const IntegrityText source = integrity_text("integrity.source_" + std::string(base_source_name(in_use.source)));
  if (d <= BASE_WARN_DIFFERENCE_M)
    return finding(
        check, IntegrityOutcome::Passed, "integrity.base_position_fit",
        integrity_text("integrity.base_position_fit", {{"distance", d}, {"epochs", own->epochs}}),
        figures);
  if (d <= BASE_REFUSE_DIFFERENCE_M)
    return finding(
        check, IntegrityOutcome::Warning, "integrity.base_position_warn",
        text_with_parts("integrity.base_position_warn", {{"distance", d}, {"epochs", own->epochs}},
                        {{"source", source}}),
        figures);

  // Which slip of the user's typing brings the position within reach of the base's own.
  IntegrityText cause;
  // Only a position the user gave can contain a typing slip; one from the file's header goes
  // straight to the header cause.
  if (in_use.source != BaseSource::Header && in_use.mark_ecef) {
    const auto g = core::ecef_to_geodetic(*in_use.mark_ecef);
    const double lat = g.lat_deg(), lon = g.lon_deg(), h = g.height;
    struct Candidate {
      const char* key;
      double lat, lon, h;
    };
    // Each candidate undoes one slip. A mark typed as latitude 32.5, longitude 39.9 is retried as
    // latitude 39.9, longitude 32.5.
    const Candidate candidates[] = {{"integrity.cause_swapped", lon, lat, h},
                                    {"integrity.cause_height_sign", lat, lon, -h},
                                    {"integrity.cause_both", lon, lat, -h}};
    std::optional<std::pair<const Candidate*, double>> best;
    for (const auto& c : candidates) {
      // A swapped longitude such as 120 cannot be a latitude, so that candidate is dropped before
      // conversion.
      if (std::fabs(c.lat) > 90.0) continue;
      const core::Vec3 mark =
          core::geodetic_to_ecef(c.lat * core::DEG2RAD, c.lon * core::DEG2RAD, c.h);
      const auto mg = core::ecef_to_geodetic(mark);
      // The base's own average is an antenna position, so the mark is raised by the antenna height
      // first, along the vertical at the candidate's place, which after a swap differs from that
      // at the typed one.
      const core::Vec3 antenna =
          mark + core::enu_to_ecef(core::Vec3(0.0, 0.0, in_use.antenna_height), mg.lat, mg.lon);
      const double dc = (antenna - own->ecef).norm();
      // More than one candidate can be within reach: at a height of 10 m, "swapped" and "both" lie
      // only 20 m apart. The nearest wins, and on a tie the earlier in the list. `best` points
      // into `candidates`, which must outlive it.
      if (dc <= BASE_REFUSE_DIFFERENCE_M && (!best || dc < best->second)) best = {{&c, dc}};
    }
    if (best) {
      const auto* c = best->first;
      cause = integrity_text(c->key, {{"lat", fmt::format("{:.8f}", c->lat)},
                                      {"lon", fmt::format("{:.8f}", c->lon)},
                                      {"h", fmt::format("{:.3f}", c->h)},
                                      {"distance", best->second}});
      // Present only when a slip explains the distance, so readers must expect this figure to be
      // absent.
      figures.emplace_back("reach_m", best->second);
    } else {
      cause = integrity_text("integrity.cause_other", {{"limit", BASE_REFUSE_DIFFERENCE_M}});
    }
  } else {
    cause = integrity_text("integrity.cause_header");
  }
  // Acceptance changes the outcome and the closing sentence; the key, the cause and the figures
  // stay the same.
  const char* tail =
      accepted ? "integrity.base_position_accepted" : "integrity.base_position_refused";
  return finding(
      check, accepted ? IntegrityOutcome::Overridden : IntegrityOutcome::Refused,
      "integrity.base_position_far",
      text_with_parts("integrity.base_position_far",
                      {{"in_use", llh_text(in_use.antenna_ecef)},
                       {"own", llh_text(own->ecef)},
                       {"distance", distance_text(d)},
                       {"epochs", own->epochs}},
                      {{"source", source}, {"cause", cause}, {"tail", integrity_text(tail)}}),
      figures);
}

// Works in two steps: the median difference over the paired triggers is taken as the constant
// offset, then each trigger is judged by what remains after subtracting it. The scatter is judged
// before the offset, because a median taken from scattered differences says little. `accepted` can
// override only the offset refusal.
IntegrityFinding aircraft_finding(std::span<const ppk::EventSolution> events,
                                  std::span<const mark::TriggerEvent> triggers, bool accepted) {
  const auto check = IntegrityCheck::AircraftPositions;
  struct Pair {
    int seq;
    core::Vec3 diff_enu;  // ours minus the aircraft's, m
    double bound;         // around the constant difference, m
    int flag_class;       // 0 fixed, 1 float, 2 single
  };
  std::vector<Pair> pairs;
  std::optional<core::Geodetic> origin;
  for (const auto& ev : events) {
    if (ev.status == ppk::NONE) continue;
    const auto it =
        std::find_if(triggers.begin(), triggers.end(), [&](const mark::TriggerEvent& t) {
          // Number, week and time must all agree, so a sequence number that occurs twice cannot
          // pair an event with another shot. The millisecond allows for rounding in the time of
          // week.
          return t.seq == ev.seq && t.time.week() == ev.week &&
                 std::fabs(t.time.tow() - ev.time_tow) < 1e-3;
        });
    if (it == triggers.end() || !it->lat || !it->lon || !it->height) continue;
    // A missing flag is not dropped here; it falls into the single-point class below.
    if (it->rtk_flag && *it->rtk_flag == 0) continue;  // the aircraft had no position
    if (std::fabs(*it->lat) > 90.0 || std::fabs(*it->lon) > 360.0 || !std::isfinite(*it->height))
      continue;
    const core::Vec3 theirs =
        core::geodetic_to_ecef(*it->lat * core::DEG2RAD, *it->lon * core::DEG2RAD, *it->height);
    const core::Vec3 ours =
        core::geodetic_to_ecef(ev.lat * core::DEG2RAD, ev.lon * core::DEG2RAD, ev.height_ell);
    // The first pair's position fixes the east, north and up axes for the whole flight. The
    // medians are taken per component, so the differences must share one set of axes.
    if (!origin) origin = core::ecef_to_geodetic(theirs);
    const core::Vec3 enu = core::enu_matrix(origin->lat, origin->lon) * (ours - theirs);
    const int cls = it->rtk_flag == 50 ? 0 : it->rtk_flag == 34 ? 1 : 2;
    const double spread = cls == 0   ? AIRCRAFT_SPREAD_FIXED_M
                          : cls == 1 ? AIRCRAFT_SPREAD_FLOAT_M
                                     : AIRCRAFT_SPREAD_SINGLE_M;
    // One 3-D sigma, the root sum of squares of the three components; the factor of three is
    // applied in the bound below.
    const double sigma3 =
        std::sqrt(ev.sigma_e * ev.sigma_e + ev.sigma_n * ev.sigma_n + ev.sigma_v * ev.sigma_v);
    // For a fixed trigger with sigmas 0.02, 0.02 and 0.03 m and a 0.2 m lever arm the bound is 0.5
    // + 3 * 0.041 + 2 * 0.2, about 1.02 m.
    pairs.push_back({ev.seq, enu, spread + 3.0 * sigma3 + 2.0 * it->offset_nev_m.norm(), cls});
  }
  // Also guards the code below: with at least three pairs, the maximum and the worst trigger exist
  // and can be dereferenced.
  if (pairs.size() < AIRCRAFT_MIN_TRIGGERS)
    return finding(check, IntegrityOutcome::NotChecked, "integrity.aircraft_unchecked",
                   integrity_text("integrity.aircraft_unchecked",
                                  {{"compared", pairs.size()}, {"min", AIRCRAFT_MIN_TRIGGERS}}),
                   {{"compared", static_cast<double>(pairs.size())}});

  std::size_t by_class[3] = {0, 0, 0};
  std::vector<double> dist, ce, cn, cu;
  for (const auto& p : pairs) {
    ++by_class[p.flag_class];
    dist.push_back(p.diff_enu.norm());
    ce.push_back(p.diff_enu.x());
    cn.push_back(p.diff_enu.y());
    cu.push_back(p.diff_enu.z());
  }
  // Medians keep a few strays from pulling the offset: east differences of 0.1, 0.2 and 40 m give
  // 0.2, where the mean would be 13.4.
  const core::Vec3 offset(median(ce), median(cn), median(cu));
  // The median of the lengths, not the length of the median offset: differences that scatter in
  // opposite directions cancel in `offset` but not here.
  const double med = median(dist);
  const double largest = *std::max_element(dist.begin(), dist.end());
  const double off_h = std::hypot(offset.x(), offset.y()), off_v = std::fabs(offset.z());
  // Needs a strict majority: 5 single-point triggers of 10 are not enough, 6 are.
  const bool single_aircraft = 2 * by_class[2] > pairs.size();
  std::vector<std::pair<std::string, double>> figures = {
      {"compared", static_cast<double>(pairs.size())},
      {"median_m", med},
      {"max_m", largest},
      {"offset_m", offset.norm()},
      {"offset_h_m", off_h},
      {"offset_v_m", off_v}};
  const i18n::Params summary = {
      {"compared", pairs.size()}, {"fixed", by_class[0]}, {"float", by_class[1]},
      {"single", by_class[2]},    {"median", med},        {"max", largest}};

  // Around the constant difference.
  std::vector<const Pair*> beyond;
  const Pair* worst = nullptr;
  // Starting at minus infinity sets `worst` even when all triggers are within their bounds and the
  // excess is negative.
  double worst_excess = -std::numeric_limits<double>::infinity();
  for (const auto& p : pairs) {
    const double r = (p.diff_enu - offset).norm();
    if (r > p.bound) beyond.push_back(&p);
    // Ranked by excess over each trigger's own bound: 3 m against a bound of 1 m is worse than 11
    // m against 10.2 m.
    if (r - p.bound > worst_excess) {
      worst_excess = r - p.bound;
      worst = &p;
    }
  }
  const double worst_res = (worst->diff_enu - offset).norm();
  figures.emplace_back("beyond", static_cast<double>(beyond.size()));
  // The remainder of the trigger with the greatest excess; in the example above it would be 3 m,
  // not 11 m.
  figures.emplace_back("largest_spread_m", worst_res);
  // Integer division, so one stray is tolerated up to 39 pairs, two from 40 and five at 100.
  const std::size_t tolerated = std::max<std::size_t>(1, pairs.size() / 20);
  if (beyond.size() > tolerated) {
    i18n::Params p = summary;
    p.emplace_back("beyond", beyond.size());
    p.emplace_back("seq", worst->seq);
    p.emplace_back("spread", worst_res);
    p.emplace_back("bound", worst->bound);
    return finding(check, IntegrityOutcome::Refused, "integrity.aircraft_spread_refused",
                   integrity_text("integrity.aircraft_spread_refused", p), figures);
  }

  // The constant difference itself.
  // Heights alone may differ by a geoid's undulation (an aircraft or an RTK service giving heights
  // above sea level as ellipsoidal), whatever the flag says.
  const bool too_far = off_h > AIRCRAFT_OFFSET_REFUSE_M || off_v > AIRCRAFT_HEIGHT_OFFSET_M;
  // For a mostly single-point aircraft the height plays no part in this warning: 12 m horizontally
  // with 40 m in height is not noteworthy, while the same offset is for a fixed one.
  const bool noteworthy = single_aircraft ? off_h > 3.0 * AIRCRAFT_OFFSET_WARN_M
                                          : offset.norm() > AIRCRAFT_OFFSET_WARN_M;
  i18n::Params p = summary;
  p.emplace_back("offset", offset.norm());
  p.emplace_back("offset_h", off_h);
  p.emplace_back("offset_v", off_v);
  p.emplace_back("limit", AIRCRAFT_OFFSET_REFUSE_M);
  // Tested before the strays, so an offset refusal is never hidden by the milder warning about
  // single triggers.
  if (too_far)
    return finding(
        check, accepted ? IntegrityOutcome::Overridden : IntegrityOutcome::Refused,
        accepted ? "integrity.aircraft_offset_accepted" : "integrity.aircraft_offset_refused",
        integrity_text(
            accepted ? "integrity.aircraft_offset_accepted" : "integrity.aircraft_offset_refused",
            p),
        figures);
  // The list stays short, since more than `tolerated` strays have already refused the flight. This
  // warning takes precedence over the offset one; the offset remains among the figures.
  if (!beyond.empty()) {
    std::string seqs;
    for (const auto* b : beyond) seqs += (seqs.empty() ? "" : ", ") + std::to_string(b->seq);
    p.emplace_back("beyond", beyond.size());
    p.emplace_back("seqs", seqs);
    p.emplace_back("spread", worst_res);
    p.emplace_back("bound", worst->bound);
    return finding(check, IntegrityOutcome::Warning, "integrity.aircraft_spread_warn",
                   integrity_text("integrity.aircraft_spread_warn", p), figures);
  }
  if (noteworthy)
    return finding(check, IntegrityOutcome::Warning, "integrity.aircraft_offset_warn",
                   integrity_text("integrity.aircraft_offset_warn", p), figures);
  return finding(check, IntegrityOutcome::Passed, "integrity.aircraft_fit",
                 integrity_text("integrity.aircraft_fit", summary), figures);
}

// Uses the English text whatever the reader's language, so the lines in the console and the
// warning list stay uniform.
std::string finding_line(const std::string& flight, const IntegrityFinding& f) {
  return flight + ": " + f.text.en;
}

}  // namespace corvane::pipeline
